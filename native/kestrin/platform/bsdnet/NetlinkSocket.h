#pragma once

// Layer-internal: only the layer's own .cpp files include this header.

#include <linux/netlink.h>

#include <functional>

namespace bsdnet {

// Opens a NETLINK_ROUTE socket in the calling thread's network namespace and binds it; the
// descriptor, or -1 with errno set. Any thread.
int openNetlinkRouteSocket();

// Sends `request` (its nlmsg_seq and nlmsg_pid are set here) on the NETLINK_ROUTE socket `fd` and
// hands every answer to `onMessage` until the kernel ends the exchange: NLMSG_DONE for a dump,
// the acknowledgement (NLMSG_ERROR) for a request with NLM_F_ACK. Only the kernel's datagrams
// with this request's sequence number are read. Returns 0, EAGAIN when the kernel reports that
// the table changed during a dump (the answers are then incomplete), ETIMEDOUT when the kernel
// stays silent for netlink::kAnswerWait, or the errno the kernel or the socket reported. Blocks
// until then. A socket serves one exchange at a time.
int netlinkExchange(int fd, nlmsghdr& request,
                    const std::function<void(const nlmsghdr&)>& onMessage);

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

    // `netlinkExchange` of a dump request on this socket.
    int dump(nlmsghdr& request, const std::function<void(const nlmsghdr&)>& onMessage);

private:
    int fd;
    int openErrno;
};

}  // namespace bsdnet
