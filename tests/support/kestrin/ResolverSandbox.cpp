#include "ResolverSandbox.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "management/UnixRouteManager.h"

namespace testsupport {

void privateVarDirectories(IsolatedNamespace& ns) {
    ns.mountTmpfs("/var");
    // On the host /var/run is a link to /run; here it is a plain directory of the tmpfs.
    if (::mkdir("/var/run", 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkdir /var/run");
    }
}

ResolverPathOverride::ResolverPathOverride(const std::string& path) : previous(resolvConfPath) {
    resolvConfPath = path.c_str();
}

ResolverPathOverride::~ResolverPathOverride() { resolvConfPath = previous; }

}  // namespace testsupport
