#include "bsdnet/RouteSocket.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bsdnet/NetlinkSocket.h"
#include "bsdnet/Route.h"  // last: it gives RTAX_MAX and PF_ROUTE their BSD meaning

namespace bsdnet {

namespace {

ssize_t fail(int error) {
    errno = error;
    return -1;
}

bool isRoutingSocket(int fd, int& error) {
    int domain = 0;
    int protocol = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) {
        error = errno == ENOTSOCK ? EBADF : errno;
        return false;
    }
    size = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 || domain != AF_NETLINK ||
        protocol != NETLINK_ROUTE) {
        error = EBADF;
        return false;
    }
    return true;
}

// The IPv4 address bytes of a socket address; bytes a trimmed address leaves out read as 0.
in_addr addressOf(const sockaddr* address) {
    unsigned char full[sizeof(sockaddr_in)] = {};
    std::memcpy(full, address, address->sa_len < sizeof full ? address->sa_len : sizeof full);
    in_addr value;
    std::memcpy(&value, full + offsetof(sockaddr_in, sin_addr), sizeof value);
    return value;
}

// Prefix length of a contiguous netmask, -1 when it is not contiguous.
int prefixLength(in_addr mask) {
    const std::uint32_t bits = ntohl(mask.s_addr);
    const std::uint32_t inverted = ~bits;
    if ((inverted & (inverted + 1)) != 0) {
        return -1;
    }
    int length = 0;
    for (std::uint32_t bit = 0x80000000u; bit != 0 && (bits & bit); bit >>= 1) {
        ++length;
    }
    return length;
}

struct Request {
    nlmsghdr header;
    rtmsg body;
    char attributes[64];
};

void addAttribute(Request& request, unsigned short type, const void* data, std::size_t size) {
    rtattr* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                  NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len =
        NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

}  // namespace

int socket(int domain, int type, int protocol) {
    if (domain != PF_ROUTE) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (type != SOCK_RAW || protocol != 0) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    return openNetlinkRouteSocket();
}

ssize_t write(int socket, const void* message, std::size_t length) {
    int error = 0;
    if (!isRoutingSocket(socket, error)) {
        return fail(error);
    }
    if (message == nullptr) {
        return fail(EFAULT);
    }
    rt_msghdr header;
    if (length < sizeof header) {
        return fail(EINVAL);
    }
    std::memcpy(&header, message, sizeof header);
    if (header.rtm_msglen != length) {
        return fail(EINVAL);
    }
    if (header.rtm_version != RTM_VERSION) {
        return fail(EPROTONOSUPPORT);
    }
    if (header.rtm_type != RTM_ADD && header.rtm_type != RTM_CHANGE &&
        header.rtm_type != RTM_DELETE) {
        return fail(EOPNOTSUPP);
    }

    // The socket addresses, copied out so that they are aligned and whole.
    alignas(8) unsigned char copies[RTAX_MAX][sizeof(sockaddr_in6)] = {};
    const sockaddr* addresses[RTAX_MAX] = {};
    const unsigned char* position = static_cast<const unsigned char*>(message) + sizeof header;
    const unsigned char* end = static_cast<const unsigned char*>(message) + length;
    for (int i = 0; i < RTAX_MAX; ++i) {
        if ((header.rtm_addrs & (1 << i)) == 0) {
            continue;
        }
        if (end - position < 1 || *position > end - position) {
            return fail(EINVAL);
        }
        const std::size_t size = *position;
        std::memcpy(copies[i], position, size < sizeof copies[i] ? size : sizeof copies[i]);
        addresses[i] = reinterpret_cast<const sockaddr*>(copies[i]);
        const std::size_t step = size == 0 ? 4 : (size + 3) & ~std::size_t(3);
        position += step < static_cast<std::size_t>(end - position) ? step : end - position;
    }

    const sockaddr* destination = addresses[0];
    if (destination == nullptr || destination->sa_len < offsetof(sockaddr_in, sin_zero)) {
        return fail(EINVAL);
    }
    if (destination->sa_family != BSD_AF_INET) {
        return fail(EAFNOSUPPORT);
    }
    int prefix = 32;
    if (addresses[2] != nullptr) {
        prefix = prefixLength(addressOf(addresses[2]));
        if (prefix < 0) {
            return fail(EINVAL);
        }
    }
    in_addr target = addressOf(destination);
    target.s_addr &= prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix));

    const bool remove = header.rtm_type == RTM_DELETE;
    const bool reject = (header.rtm_flags & RTF_REJECT) != 0;
    const bool blackhole = (header.rtm_flags & RTF_BLACKHOLE) != 0;
    in_addr gateway{};
    bool sendGateway = false;
    if (addresses[1] != nullptr && addresses[1]->sa_family == BSD_AF_INET && !reject &&
        !blackhole) {
        gateway = addressOf(addresses[1]);
        sendGateway = gateway.s_addr != 0;
    }

    Request request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.body.rtm_family = AF_INET;
    request.body.rtm_dst_len = static_cast<unsigned char>(prefix);
    request.body.rtm_table = RT_TABLE_MAIN;
    if (remove) {
        // Type, scope and origin unnamed: any entry with these addresses matches.
        request.header.nlmsg_type = RTM_DELROUTE;
        request.body.rtm_scope = RT_SCOPE_NOWHERE;
    } else {
        request.header.nlmsg_type = RTM_NEWROUTE;
        request.header.nlmsg_flags |=
            header.rtm_type == RTM_ADD ? NLM_F_CREATE | NLM_F_EXCL : NLM_F_REPLACE;
        request.body.rtm_protocol = (header.rtm_flags & RTF_STATIC) ? RTPROT_STATIC : RTPROT_BOOT;
        request.body.rtm_type =
            reject ? RTN_UNREACHABLE : (blackhole ? RTN_BLACKHOLE : RTN_UNICAST);
        request.body.rtm_scope =
            sendGateway || reject || blackhole ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    }
    if (prefix > 0) {
        addAttribute(request, ::RTA_DST, &target, sizeof target);
    }
    if (sendGateway) {
        addAttribute(request, ::RTA_GATEWAY, &gateway, sizeof gateway);
    }
    const std::uint32_t priority = header.rtm_rmx.rmx_hopcount;
    if (!remove || priority != 0) {
        addAttribute(request, ::RTA_PRIORITY, &priority, sizeof priority);
    }
    if (remove && header.rtm_index != 0) {
        const std::uint32_t index = header.rtm_index;
        addAttribute(request, ::RTA_OIF, &index, sizeof index);
    }

    error = netlinkExchange(socket, request.header, [](const nlmsghdr&) {});
    if (error == ENOENT && header.rtm_type != RTM_ADD) {
        error = ESRCH;  // BSD's answer for a route that is not there
    }
    return error == 0 ? static_cast<ssize_t>(length) : fail(error);
}

int close(int socket) { return ::close(socket); }

}  // namespace bsdnet
