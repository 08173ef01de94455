#pragma once

// One request to the kernel over netlink and its answer, in the calling thread's network
// namespace: a dump (many messages, ended by NLMSG_DONE), a request the kernel acknowledges
// (NLMSG_ERROR, 0 or an error number), or a question answered by a message of its own.

#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace netlink {

// How long the kernel may stay silent while an answer is due.
constexpr std::chrono::milliseconds kAnswerWait{2000};

// Opens a netlink socket of `protocol` (NETLINK_ROUTE, NETLINK_SOCK_DIAG, ...), close-on-exec and
// with the socket `flags` added (SOCK_NONBLOCK), and binds it to a port id the kernel picks and to
// the multicast `groups` (RTMGRP_... bits; 0 for none). The descriptor, which the caller closes;
// -1 with errno set by the step that failed.
int openSocket(int protocol, std::uint32_t groups = 0, int flags = 0);

// A netlink socket of one protocol, opened by openSocket without groups, closed by the destructor.
// One exchange at a time: one thread uses it.
class Socket {
public:
    explicit Socket(int protocol, std::chrono::milliseconds answerWait = kAnswerWait);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // 0 when the socket is open; otherwise the error number of opening or binding it.
    int openError() const { return openErrno; }
    // The port id the kernel bound the socket to (whom the kernel's answers are addressed to).
    std::uint32_t portId() const;

    // Sends one request (`type`, NLM_F_REQUEST and `flags`, then `body`) under a sequence
    // number of its own and reads the answer: only datagrams from the kernel (port 0) count, and
    // of them only the messages with that sequence number. The exchange ends at NLMSG_DONE, at
    // NLMSG_ERROR (an acknowledgement or a refusal), or when `visit`, which gets every other
    // message, returns false. Returns 0; the kernel's error number (NLMSG_ERROR); EAGAIN when a
    // dump's messages are marked as interrupted by a change (the answer is then incomplete);
    // ETIMEDOUT when the kernel is silent for the answer wait; EMSGSIZE when a datagram was
    // longer than the receive buffer (part of the answer would be lost); EIO for an error message
    // cut short, an empty datagram or a socket that is not open; or the socket's error number.
    int exchange(std::uint16_t type, std::uint16_t flags, const std::string& body,
                 const std::function<bool(const nlmsghdr&)>& visit);

    // `exchange` of a dump (NLM_F_DUMP): every message of the answer goes to `visit`.
    int dump(std::uint16_t type, const std::string& body,
             const std::function<void(const nlmsghdr&)>& visit);

    // `exchange` of a request the kernel acknowledges (NLM_F_ACK and `flags`): 0 or the kernel's
    // error number (or the socket's, as `exchange` gives them).
    int command(std::uint16_t type, std::uint16_t flags, const std::string& body);

private:
    int fd;
    int openErrno;
    std::uint32_t sequence = 0;
    std::chrono::milliseconds answerWait;
};

// `Socket::exchange` on a netlink socket the caller opened and bound: sends `request`, one whole
// message whose header (length, type, flags, sequence number) the caller has filled in, and reads
// the answer to that sequence number as `exchange` does, with the same results.
int exchangeOn(int fd, const std::string& request, std::chrono::milliseconds answerWait,
               const std::function<bool(const nlmsghdr&)>& visit);

// The bytes of a request body such as rtmsg or inet_diag_req_v2.
template <class Body>
std::string bodyBytes(const Body& body) {
    return std::string(reinterpret_cast<const char*>(&body), sizeof body);
}

}  // namespace netlink
