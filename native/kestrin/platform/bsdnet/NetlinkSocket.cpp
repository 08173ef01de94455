#include "bsdnet/NetlinkSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace bsdnet {

namespace {
// Large enough for any message the kernel sends in one datagram of a dump.
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// Process-wide, so that answers can be matched also on sockets this layer did not open.
std::atomic<std::uint32_t> lastSequence{0};
}  // namespace

int openNetlinkRouteSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int netlinkExchange(int fd, nlmsghdr& request,
                    const std::function<void(const nlmsghdr&)>& onMessage) {
    request.nlmsg_seq = ++lastSequence;
    request.nlmsg_pid = 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return errno;
    }

    std::vector<char> buffer(kReceiveBuffer);
    bool interrupted = false;
    for (;;) {
        ssize_t received;
        do {
            received = ::recv(fd, buffer.data(), buffer.size(), 0);
        } while (received < 0 && errno == EINTR);
        if (received < 0) {
            return errno;
        }
        int length = static_cast<int>(received);
        for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_seq != request.nlmsg_seq) {
                continue;  // a late answer to an earlier request
            }
            if (message->nlmsg_flags & NLM_F_DUMP_INTR) {
                interrupted = true;
            }
            if (message->nlmsg_type == NLMSG_DONE) {
                return interrupted ? EAGAIN : 0;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                return error->error == 0 ? 0 : -error->error;
            }
            onMessage(*message);
        }
    }
}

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
