/*
 * Opens NETLINK_ROUTE sockets and runs one request-and-answer exchange on them, stamping each
 * request with a process-wide sequence number before netlink::exchangeOn sends it; NetlinkSocket
 * owns one socket and keeps the errno of a failed open so that dump reports it.
 */
#include "bsdnet/NetlinkSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "Netlink.h"

namespace bsdnet {

namespace {
// Process-wide, so that answers can be matched also on sockets this layer did not open.
std::atomic<std::uint32_t> lastSequence{0};
}  // namespace

int openNetlinkRouteSocket() { return netlink::openSocket(NETLINK_ROUTE); }

int netlinkExchange(int fd, nlmsghdr& request,
                    const std::function<void(const nlmsghdr&)>& onMessage) {
    // The atomic increment gives concurrent callers distinct numbers.
    request.nlmsg_seq = ++lastSequence;
    // Port id 0 addresses the kernel.
    request.nlmsg_pid = 0;
    return netlink::exchangeOn(
        fd, std::string(reinterpret_cast<const char*>(&request), request.nlmsg_len),
        netlink::kAnswerWait, [&onMessage](const nlmsghdr& message) {
            onMessage(message);
            return true;
        });
}

// fd is declared before openErrno, so errno is read right after the open, before anything else can
// change it.
NetlinkSocket::NetlinkSocket() : fd(openNetlinkRouteSocket()), openErrno(fd < 0 ? errno : 0) {}

NetlinkSocket::~NetlinkSocket() {
    if (fd >= 0) {
        ::close(fd);
    }
}

int NetlinkSocket::dump(nlmsghdr& request, const std::function<void(const nlmsghdr&)>& onMessage) {
    if (fd < 0) {
        return openErrno;
    }
    return netlinkExchange(fd, request, onMessage);
}

}  // namespace bsdnet
