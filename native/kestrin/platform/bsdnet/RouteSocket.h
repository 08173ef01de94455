#pragma once

// BSD's routing socket: open one, write route messages to it, close it.

#include <sys/types.h>

#include <cstddef>

#include "bsdnet/Route.h"

namespace bsdnet {

// Opens a routing socket: `domain` PF_ROUTE, `type` SOCK_RAW, `protocol` 0. Returns the
// descriptor, or -1 with errno (EAFNOSUPPORT for another domain, EPROTONOSUPPORT for another
// type or protocol, or the system's errno). The socket acts on the routing table of the network
// namespace of the thread that opened it. Any thread; no lock.
int socket(int domain, int type, int protocol);

// Applies one route message to the main routing table and returns `length`, or -1 with errno.
// The message is an `rt_msghdr` of type RTM_ADD, RTM_CHANGE or RTM_DELETE whose `rtm_msglen`
// is `length`, followed by the socket addresses that `rtm_addrs` names, each taking its `sa_len`
// rounded up to 4 bytes. Only IPv4 destinations are served.
//
// How the message reaches the kernel:
// - RTA_DST is required. RTA_NETMASK must be contiguous (bytes it leaves out count as 0) and
//   becomes the prefix length; without it the route is a host route. The destination is masked.
// - The gateway is sent only when it is an IPv4 address other than 0.0.0.0.
// - `rmx_hopcount` is the route's metric; on delete 0 matches any metric.
// - On add and change `rtm_index` is not sent (the kernel picks the interface from the
//   gateway); on delete a non-zero index selects the entry on that interface.
// - RTF_REJECT makes an unreachable route, RTF_BLACKHOLE a blackhole route (both without their
//   gateway); RTF_STATIC marks the route as made by hand.
// - An IPv4 default route through a gateway that a delete may remove is remembered as the kernel
//   holds it before the delete is sent (DefaultRouteMemory.h says why and where), read back from
//   the memory to be sure it is kept; when it cannot be kept, nothing is deleted (EIO). An add or
//   change of the default route through the same gateway in the same namespace, naming the same
//   interface or none, by this process or another one, restores it: the remembered protocol,
//   preferred source, metric, scope, flags and interface replace the message's, and the memory
//   entry goes. When the kernel refuses the remembered form other than with EEXIST, the message is
//   sent as written.
// - Add is exclusive (EEXIST when the route is there with that metric), change replaces
//   (ESRCH when absent), delete gives ESRCH when nothing matched. On Linux the same
//   destination and mask with another metric is another route.
// Other errors: EIO (a default route's attributes could not be kept), EBADF (not a routing
// socket), EFAULT, EINVAL (malformed message, non-contiguous
// mask, no destination), EPROTONOSUPPORT (`rtm_version`), EOPNOTSUPP (another message type),
// EAFNOSUPPORT (a destination that is not IPv4), or the kernel's errno.
// Any thread; blocks until the kernel has answered. For a default route, takes the
// default-route memory's locks and may write its file; one write at a time per socket.
ssize_t write(int socket, const void* message, std::size_t length);

// Closes a routing socket; ::close's result.
int close(int socket);

}  // namespace bsdnet
