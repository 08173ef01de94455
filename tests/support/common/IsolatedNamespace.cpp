#include "IsolatedNamespace.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace testsupport {

namespace {
void check(int result, const std::string& what) {
    if (result != 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}
}  // namespace

void IsolatedNamespace::run(const std::function<void(IsolatedNamespace& ns)>& body) {
    std::thread isolated([&body] {
        try {
            // Both namespaces belong to this thread only and are freed when it ends.
            check(::unshare(CLONE_NEWNET | CLONE_NEWNS), "unshare");
            check(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
            runOrFail("ip link set lo up");
            IsolatedNamespace ns;
            body(ns);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "isolated namespace: " << error.what();
        }
    });
    isolated.join();
}

void IsolatedNamespace::bindMount(const std::string& source, const std::string& target) {
    check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr),
          "bind " + source + " on " + target);
}

void IsolatedNamespace::mountTmpfs(const std::string& directory, const std::string& options) {
    check(::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()),
          "tmpfs on " + directory);
}

void IsolatedNamespace::setResolverFile(const std::string& text) {
    // Not stacked: a covered bind keeps its source file busy, so the scratch files could not go.
    if (resolverFiles > 0) {
        check(::umount("/etc/resolv.conf"), "unmount the previous resolver file");
    }
    // A new file each time: the resolver notices a changed file by its identity.
    const std::string path = scratch.file("resolv.conf." + std::to_string(++resolverFiles));
    writeFile(path, text);
    bindMount(path, "/etc/resolv.conf");
}

}  // namespace testsupport
