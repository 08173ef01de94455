#pragma once

// Layer-internal: the records behind the routing sysctl.

#include <vector>

namespace bsdnet {

// Builds BSD routing records from the kernel's main routing table.
class RouteDump {
public:
    enum class Header { Plain, Extended };  // rt_msghdr (RTM_GET) or rt_msghdr2 (RTM_GET2)

    // Appends to `records` one record per next hop of every route of the main table whose
    // family matches `family` (0 for IPv4 and IPv6, AF_INET or BSD_AF_INET6; any other value
    // matches nothing) and, when `requiredFlags` is not 0, whose BSD flags have any of those
    // bits. An interface index beyond 16 bits is given as 0 (`rtm_index`, `sdl_index`): the
    // field cannot hold it and must not name another interface. Returns 0 or an errno; on
    // failure `records` holds what it held before.
    // Any thread; reads the calling thread's network namespace; blocks for the kernel.
    static int read(int family, Header header, int requiredFlags, std::vector<char>& records);
};

}  // namespace bsdnet
