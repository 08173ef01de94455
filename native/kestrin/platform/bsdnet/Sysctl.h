#pragma once

#include <cstddef>

#include "bsdnet/Route.h"

namespace bsdnet {

// The routing-table dumps of BSD's sysctl. `name` must be the six levels
// {CTL_NET, PF_ROUTE, 0, family (0, AF_INET or BSD_AF_INET6), NET_RT_DUMP | NET_RT_FLAGS |
// NET_RT_DUMP2, flags for NET_RT_FLAGS}. The records are the main table's IPv4 routes, then its
// IPv6 routes, one per next hop, each a header followed by its destination, gateway and trimmed
// netmask; `rmx_hopcount` holds the route's metric. The gateway is an address, or for a route
// without one a link address naming the interface. An interface index that does not fit the
// 16-bit `rtm_index` and `sdl_index` (Linux allows 32 bits) is given as 0, no interface, never as
// its low bits, which may be another interface's index. Flags: RTF_UP; RTF_GATEWAY with a gateway
// address; RTF_HOST for a full-length prefix (whose netmask is still given, all ones); RTF_STATIC
// unless the kernel or a router advertisement made the route; RTF_BLACKHOLE or RTF_REJECT for
// blackhole, unreachable and prohibit routes. Local, broadcast and multicast routes are left out.
//
// With `oldp` null, *oldlenp receives the size of the dump. Otherwise the dump is read again
// and copied when it fits *oldlenp, which then holds its size; when it does not fit, the records
// that fit are copied, *oldlenp says how many bytes, and the call fails with ENOMEM.
// A dump is one consistent view of the table: a kernel dump that reports itself interrupted by a
// change is read again, a few times; the table's size may still differ between two calls, as on
// BSD, so a caller that sized its buffer with the first call meets ENOMEM when the table grew.
// Returns 0, or -1 with errno: EINVAL (bad name or lengths), ENOTSUP (a dump this layer does
// not offer), EPERM (`newp` given: the table is read-only here), EAGAIN (the table kept
// changing through every read), or the kernel's errno.
//
// Any thread; reads the routing table of the calling thread's network namespace; blocks for
// the kernel's answer. Takes no lock.
int sysctl(const int* name, unsigned namelen, void* oldp, std::size_t* oldlenp, const void* newp,
           std::size_t newlen);

}  // namespace bsdnet
