#pragma once

// Layer-internal: the records behind the routing sysctl.

#include <cstddef>

namespace bsdnet {

// Builds BSD routing records from the kernel's main routing table.
class RouteDump {
public:
    enum class Header { Plain, Extended };  // rt_msghdr (RTM_GET) or rt_msghdr2 (RTM_GET2)

    // Where the records of a dump go: copied one after the other into `buffer` while each fits
    // in the `room` left (none with a null buffer, which only measures the dump); after the first
    // record that does not fit none is copied. `length` counts the bytes of all records, `stored`
    // those of the whole records copied.
    struct Records {
        char* buffer = nullptr;
        std::size_t room = 0;
        std::size_t length = 0;
        std::size_t stored = 0;
    };

    // Builds one record per next hop of every route of the main table whose family matches
    // `family` (0 for IPv4 and IPv6, AF_INET or BSD_AF_INET6; any other value matches nothing)
    // and, when `requiredFlags` is not 0, whose BSD flags have any of those bits. An interface
    // index beyond 16 bits is given as 0 (`rtm_index`, `sdl_index`): the field cannot hold it
    // and must not name another interface. Returns 0 or an errno (then `records` is undefined).
    // Any thread; reads the calling thread's network namespace; blocks for the kernel.
    static int read(int family, Header header, int requiredFlags, Records& records);
};

}  // namespace bsdnet
