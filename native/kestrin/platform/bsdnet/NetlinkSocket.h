#pragma once

// Layer-internal: only the layer's own .cpp files include this header.

#include <linux/netlink.h>

#include <cstdint>
#include <functional>

namespace bsdnet {

// A NETLINK_ROUTE socket in the calling thread's network namespace, closed by the destructor.
// One object per request sequence and thread; not shared between threads.
class NetlinkSocket {
public:
    NetlinkSocket();
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // errno of opening the socket, 0 when it is open.
    int openError() const { return openErrno; }

    // Sends `request` (its nlmsg_seq and nlmsg_pid are set here) as a dump request and hands
    // every answer to `onMessage` until the kernel ends the dump. Returns 0, EAGAIN when the
    // kernel reports that the table changed during the dump (the answers are then incomplete),
    // or another errno. Blocks until the dump has ended.
    int dump(nlmsghdr& request, const std::function<void(const nlmsghdr&)>& onMessage);

private:
    int fd;
    int openErrno;
    std::uint32_t sequence;
};

}  // namespace bsdnet
