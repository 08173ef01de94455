#pragma once

#include <functional>
#include <string>

#include "Shell.h"

namespace testsupport {

// Runs test code on a thread of its own that has a fresh network namespace (only `lo`, up) and
// a private mount namespace (`/` made private first, so no mount reaches the host). Commands
// the code starts with run()/runOrFail() are born in both namespaces. Interfaces, routes and
// mounts made there vanish with the thread, also when the code fails or throws.
//
// Usage: IsolatedNamespace::run([](IsolatedNamespace& ns) { ... gtest assertions ... });
class IsolatedNamespace {
public:
    // Runs `body` on the isolated thread and blocks until it returns. An exception thrown by
    // `body`, or a failure to create the namespaces, fails the current test.
    static void run(const std::function<void(IsolatedNamespace& ns)>& body);

    // Mounts `source` over the existing `target`, in this mount namespace only.
    void bindMount(const std::string& source, const std::string& target);
    // Mounts a fresh tmpfs on the existing directory `directory`, in this mount namespace only,
    // with the tmpfs mount `options` (such as "mode=0755,size=8k").
    void mountTmpfs(const std::string& directory, const std::string& options = "mode=0755");
    // Makes `text` the content of /etc/resolv.conf as seen from this namespace.
    void setResolverFile(const std::string& text);

    // A file name in a scratch directory that lives as long as the namespace.
    std::string scratchFile(const std::string& name) const { return scratch.file(name); }

private:
    IsolatedNamespace() = default;

    TempDir scratch{"quillon-ns"};
    int resolverFiles = 0;
};

}  // namespace testsupport
