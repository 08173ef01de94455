#include "bsdnet/NetlinkSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace bsdnet {

namespace {
// Large enough for any message the kernel sends in one datagram of a dump.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
}  // namespace

NetlinkSocket::NetlinkSocket() : fd(-1), openErrno(0), sequence(0) {
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        openErrno = errno;
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        openErrno = errno;
        ::close(fd);
        fd = -1;
    }
}

NetlinkSocket::~NetlinkSocket() {
    if (fd >= 0) {
        ::close(fd);
    }
}

int NetlinkSocket::dump(nlmsghdr& request, const std::function<void(const nlmsghdr&)>& onMessage) {
    if (fd < 0) {
        return openErrno;
    }
    request.nlmsg_seq = ++sequence;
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

}  // namespace bsdnet
