/*
 * Sends one TCP connection attempt from inside a network namespace and counts only a refusal as
 * proof that the packet arrived. The address text picks IPv4 or IPv6. The socket is created inside
 * the namespace and keeps it after the scope leaves. The nonblocking connect is finished with poll
 * and SO_ERROR.
 */
#include "Reachability.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "NetNamespace.h"

namespace testsupport {

bool reachesByTcp(const NetNamespace& ns, const std::string& address,
                  std::chrono::milliseconds timeout) {
    sockaddr_storage peer{};
    socklen_t length = 0;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&peer);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&peer);
    if (::inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(9);
        length = sizeof *ipv4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(9);
        length = sizeof *ipv6;
    } else {
        return false;
    }
    int socket = -1;
    {
        const NetNamespace::Enter inside(ns);
        socket = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (socket < 0) {
        return false;
    }
    int error = 0;
    // A connect that succeeds at once leaves error 0, so a listener on the port counts as not
    // reached; an immediate failure such as ENETUNREACH also returns false.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd wait{socket, POLLOUT, 0};
            if (::poll(&wait, 1, static_cast<int>(timeout.count())) == 1) {
                socklen_t size = sizeof error;
                ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
            } else {
                error = ETIMEDOUT;
            }
        }
    }
    ::close(socket);
    return error == ECONNREFUSED;
}

}  // namespace testsupport
