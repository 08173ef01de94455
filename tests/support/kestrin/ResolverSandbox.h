#pragma once

#include <string>

#include "IsolatedNamespace.h"

namespace testsupport {

// Inside an IsolatedNamespace: a fresh tmpfs over /var holding an empty /var/run, so that the
// resolver file "/var/run/resolv.conf" and the backup directory "/var/db" (absent at first) are
// the test's own and the host's stay untouched.
void privateVarDirectories(IsolatedNamespace& ns);

// Points the library's `resolvConfPath` at `path` while it lives; the earlier value comes back
// also when the test fails. `path` must outlive the object.
class ResolverPathOverride {
public:
    explicit ResolverPathOverride(const std::string& path);
    ~ResolverPathOverride();
    ResolverPathOverride(const ResolverPathOverride&) = delete;
    ResolverPathOverride& operator=(const ResolverPathOverride&) = delete;

private:
    const char* previous;
};

}  // namespace testsupport
