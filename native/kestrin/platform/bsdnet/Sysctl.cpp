/*
 * Serves the BSD routing-table sysctl. It checks the six-level name, refuses writes, and maps the
 * dump kind to a RouteDump header and flag filter. RouteDump::read then writes records straight
 * into the caller's buffer. As on BSD, a null buffer only asks for the length, and a short buffer
 * gets the records that fit plus ENOMEM.
 */
#include "bsdnet/Sysctl.h"

#include <cerrno>

#include "bsdnet/RouteDump.h"

namespace bsdnet {

namespace {
constexpr unsigned kRouteNameLevels = 6;

// Every error path of sysctl uses this: set errno, return -1.
int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

int sysctl(const int* name, unsigned namelen, void* oldp, std::size_t* oldlenp, const void* newp,
           std::size_t newlen) {
    if (name == nullptr || namelen != kRouteNameLevels || name[0] != CTL_NET ||
        name[1] != PF_ROUTE || name[2] != 0) {
        return fail(EINVAL);
    }
    if (newp != nullptr || newlen != 0) {
        return fail(EPERM);
    }
    if (oldlenp == nullptr) {
        // A null length pointer with no buffer is a successful no-op; a buffer with no length to
        // bound it is rejected.
        return oldp == nullptr ? 0 : fail(EINVAL);
    }

    RouteDump::Header header;
    int requiredFlags = 0;
    switch (name[4]) {
        case NET_RT_DUMP:
            header = RouteDump::Header::Plain;
            break;
        case NET_RT_FLAGS:
            header = RouteDump::Header::Plain;
            // Only NET_RT_FLAGS reads the sixth level, as the flags a route must carry; the other
            // dumps pass 0.
            requiredFlags = name[5];
            break;
        case NET_RT_DUMP2:
            header = RouteDump::Header::Extended;
            break;
        default:
            return fail(ENOTSUP);
    }

    // Built straight into the caller's buffer: a dump is as large as the table.
    RouteDump::Records records;
    records.buffer = static_cast<char*>(oldp);
    records.room = oldp == nullptr ? 0 : *oldlenp;
    const int error = RouteDump::read(name[3], header, requiredFlags, records);
    if (error != 0) {
        return fail(error);
    }
    // Only a real buffer can come up short; a size query goes on to report the full length.
    // Example: room 100, length 140, gives *oldlenp = stored and ENOMEM.
    if (oldp != nullptr && records.stored < records.length) {
        *oldlenp = records.stored;
        return fail(ENOMEM);
    }
    *oldlenp = records.length;
    return 0;
}

}  // namespace bsdnet
