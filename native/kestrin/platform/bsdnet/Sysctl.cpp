#include "bsdnet/Sysctl.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "bsdnet/RouteDump.h"

namespace bsdnet {

namespace {
constexpr unsigned kRouteNameLevels = 6;

int fail(int error) {
    errno = error;
    return -1;
}

// Length of the whole records at the start of `records` that fit in `room` bytes.
std::size_t wholeRecordsWithin(const std::vector<char>& records, std::size_t room) {
    std::size_t used = 0;
    while (used + sizeof(std::uint16_t) <= records.size()) {
        std::uint16_t length;
        std::memcpy(&length, records.data() + used, sizeof length);
        if (length == 0 || used + length > room) break;
        used += length;
    }
    return used;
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
            requiredFlags = name[5];
            break;
        case NET_RT_DUMP2:
            header = RouteDump::Header::Extended;
            break;
        default:
            return fail(ENOTSUP);
    }

    std::vector<char> records;
    const int error = RouteDump::read(name[3], header, requiredFlags, records);
    if (error != 0) {
        return fail(error);
    }
    if (oldp == nullptr) {
        *oldlenp = records.size();
        return 0;
    }
    if (records.size() > *oldlenp) {
        const std::size_t fits = wholeRecordsWithin(records, *oldlenp);
        if (fits > 0) {
            std::memcpy(oldp, records.data(), fits);
        }
        *oldlenp = fits;
        return fail(ENOMEM);
    }
    if (!records.empty()) {
        std::memcpy(oldp, records.data(), records.size());
    }
    *oldlenp = records.size();
    return 0;
}

}  // namespace bsdnet
