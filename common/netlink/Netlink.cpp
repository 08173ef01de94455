/*
 * Opens netlink sockets and runs one request and its answer on them. openSocket makes and binds
 * the descriptor. Socket owns one such descriptor and numbers its requests from its own counter.
 * exchange frames the header and hands over to exchangeOn, which sends the request and reads
 * datagrams until the exchange ends. dump and command are exchange with fixed flags and a fixed
 * visitor. Because the sequence counter lives in the Socket, answers left from an earlier request
 * on the same socket are recognised and skipped.
 */
#include "Netlink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace netlink {

namespace {

// Larger than any datagram of the kernel's answers (a dump's parts stay below 32 KiB).
const std::size_t kReceiveBuffer = 65536;

}  // namespace

int openSocket(int protocol, std::uint32_t groups, int flags) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, protocol);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // close can overwrite errno, so the bind error is saved and restored to keep the
        // documented "-1 with errno set by the step that failed".
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// fd is declared before openErrno, so it is initialised first and errno is read right after
// openSocket returns.
Socket::Socket(int protocol, std::chrono::milliseconds answerWait)
    : fd(openSocket(protocol)), openErrno(fd < 0 ? errno : 0), answerWait(answerWait) {}

Socket::~Socket() {
    if (fd >= 0) {
        ::close(fd);
    }
}

// 0 is the kernel's own port id, so a closed socket or a failed getsockname returns a value no
// bound user socket has.
std::uint32_t Socket::portId() const {
    sockaddr_nl local{};
    socklen_t length = sizeof local;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return local.nl_pid;
}

int Socket::exchange(std::uint16_t type, std::uint16_t flags, const std::string& body,
                     const std::function<bool(const nlmsghdr&)>& visit) {
    if (fd < 0) {
        return EIO;
    }
    // The header starts as zero bytes, so fields not set below (nlmsg_pid among them) stay 0;
    // nlmsg_len covers header and body together.
    std::string request(NLMSG_HDRLEN, '\0');
    request += body;
    nlmsghdr* header = reinterpret_cast<nlmsghdr*>(&request[0]);
    header->nlmsg_len = static_cast<std::uint32_t>(request.size());
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    // The first request gets 1; the unsigned counter wraps to 0 after 2^32 - 1 requests.
    header->nlmsg_seq = ++sequence;
    return exchangeOn(fd, request, answerWait, visit);
}

int exchangeOn(int fd, const std::string& request, std::chrono::milliseconds answerWait,
               const std::function<bool(const nlmsghdr&)>& visit) {
    if (fd < 0 || request.size() < NLMSG_HDRLEN) {
        return EIO;
    }
    // The caller's header sets the sequence number that answers are matched against, so exchangeOn
    // trusts it as filled in.
    const std::uint32_t ours = reinterpret_cast<const nlmsghdr*>(request.data())->nlmsg_seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, request.data(), request.size(), 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return errno;
    }
    if (static_cast<std::size_t>(sent) != request.size()) {
        return EIO;
    }

    std::vector<char> buffer(kReceiveBuffer);
    bool interrupted = false;
    // The deadline is reset after every datagram from the kernel (see below), so answerWait bounds
    // each silence, not the whole exchange: a long dump may run well past it.
    auto deadline = std::chrono::steady_clock::now() + answerWait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        pollfd readable{fd, POLLIN, 0};
        // duration_cast truncates, so 1.9 ms left becomes 1; the added millisecond makes poll wake
        // after the deadline rather than just before it and spin.
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
        // A poll timeout (0) or an interrupted poll goes back to the deadline check, which ends
        // the wait with ETIMEDOUT.
        if (ready <= 0) {
            continue;
        }
        sockaddr_nl from{};
        iovec part{buffer.data(), buffer.size()};
        msghdr received{};
        received.msg_name = &from;
        received.msg_namelen = sizeof from;
        received.msg_iov = &part;
        received.msg_iovlen = 1;
        // MSG_DONTWAIT keeps recvmsg from blocking if the datagram poll reported is gone; EAGAIN
        // then loops back to poll.
        const ssize_t length = ::recvmsg(fd, &received, MSG_DONTWAIT);
        if (length < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return errno;
        }
        // Only the kernel answers: whatever another process sends is not read at all.
        if (received.msg_namelen < sizeof from || from.nl_family != AF_NETLINK ||
            from.nl_pid != 0) {
            continue;
        }
        // A datagram cut to the buffer's size would lose messages: no answer rather than part.
        if ((received.msg_flags & MSG_TRUNC) != 0) {
            return EMSGSIZE;
        }
        if (length == 0) {
            return EIO;
        }
        deadline = std::chrono::steady_clock::now() + answerWait;
        std::size_t size = static_cast<std::size_t>(length);
        // NLMSG_OK and NLMSG_NEXT walk the messages packed in one datagram, shrinking size, and
        // stop at a header that does not fit the bytes left.
        for (const nlmsghdr* answer = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(answer, size); answer = NLMSG_NEXT(answer, size)) {
            if (answer->nlmsg_seq != ours) {
                continue;  // a late answer to an earlier request
            }
            // The kernel marks the part of a dump during which the table changed.
            interrupted = interrupted || (answer->nlmsg_flags & NLM_F_DUMP_INTR) != 0;
            if (answer->nlmsg_type == NLMSG_DONE) {
                // NLMSG_DONE ends a dump; if any part carried the interrupted flag, the caller is
                // told to repeat the dump.
                return interrupted ? EAGAIN : 0;
            }
            if (answer->nlmsg_type == NLMSG_ERROR) {
                if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    return EIO;
                }
                // nlmsgerr.error is 0 for an acknowledgement or a negative error number, so
                // negating gives 0 or a positive errno such as EEXIST.
                return -static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error;
            }
            // A visitor that returns false ends the exchange at once; datagrams still queued keep
            // the old sequence number and a later exchange skips them.
            if (!visit(*answer)) {
                return 0;
            }
        }
    }
}

int Socket::dump(std::uint16_t type, const std::string& body,
                 const std::function<void(const nlmsghdr&)>& visit) {
    // The dump visitor always continues, so only NLMSG_DONE, NLMSG_ERROR, the wait or a socket
    // error ends a dump.
    return exchange(type, NLM_F_DUMP, body, [&visit](const nlmsghdr& message) {
        visit(message);
        return true;
    });
}

int Socket::command(std::uint16_t type, std::uint16_t flags, const std::string& body) {
    // NLM_F_ACK makes the kernel answer with NLMSG_ERROR, which ends the exchange; any other
    // message before it is accepted and ignored.
    return exchange(type, static_cast<std::uint16_t>(NLM_F_ACK | flags), body,
                    [](const nlmsghdr&) { return true; });
}

}  // namespace netlink
