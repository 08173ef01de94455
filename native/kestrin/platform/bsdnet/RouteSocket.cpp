#include "bsdnet/RouteSocket.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "bsdnet/DefaultRouteMemory.h"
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

// The identity of the network namespace whose table the socket changes; false when the kernel
// cannot tell (then nothing is remembered or restored).
bool namespaceCookie(int fd, std::uint64_t& cookie) {
    socklen_t size = sizeof cookie;
    return ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size) == 0 &&
           size == sizeof cookie;
}

// The kernel's own report of an IPv4 default route of the main table with one gateway (of type
// `type`: deleted, or listed); false for any other route (multipath routes included).
bool readDefaultRoute(const nlmsghdr& message, unsigned short type, DeletedDefaultRoute& route) {
    if (message.nlmsg_type != type || message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return false;
    }
    const rtmsg* rt = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) {
        return false;
    }
    std::uint32_t table = rt->rtm_table;
    bool gateway = false;
    int length = static_cast<int>(RTM_PAYLOAD(&message));
    for (const rtattr* attribute = RTM_RTA(rt); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        const void* data = RTA_DATA(attribute);
        const std::size_t payload = RTA_PAYLOAD(attribute);
        switch (attribute->rta_type) {
            case ::RTA_TABLE:
                if (payload >= 4) std::memcpy(&table, data, 4);
                break;
            case ::RTA_GATEWAY:
                if (payload >= 4) {
                    std::memcpy(&route.gateway, data, 4);
                    gateway = true;
                }
                break;
            case ::RTA_OIF:
                if (payload >= 4) std::memcpy(&route.interfaceIndex, data, 4);
                break;
            case ::RTA_PRIORITY:
                if (payload >= 4) std::memcpy(&route.metric, data, 4);
                break;
            case ::RTA_PREFSRC:
                if (payload >= 4) {
                    in_addr source;
                    std::memcpy(&source, data, 4);
                    route.preferredSource = source;
                }
                break;
            case ::RTA_MULTIPATH:
                return false;
            default:
                break;
        }
    }
    route.protocol = rt->rtm_protocol;
    route.scope = rt->rtm_scope;
    // Only what the host sets: the kernel refuses its own state bits (dead, linkdown) on add.
    route.flags = rt->rtm_flags & RTNH_F_ONLINK;
    return table == RT_TABLE_MAIN && gateway;
}

bool sameAttributes(const DeletedDefaultRoute& a, const DeletedDefaultRoute& b) {
    return a.namespaceCookie == b.namespaceCookie && a.gateway.s_addr == b.gateway.s_addr &&
           a.interfaceIndex == b.interfaceIndex && a.protocol == b.protocol && a.scope == b.scope &&
           a.flags == b.flags && a.metric == b.metric &&
           a.preferredSource.has_value() == b.preferredSource.has_value() &&
           (!a.preferredSource || a.preferredSource->s_addr == b.preferredSource->s_addr);
}

// Remembers, before a delete, every IPv4 default route of the main table it may remove (through
// `gateway` unless 0, of metric `metric` unless 0, on interface `index` unless 0), each read back
// from the memory to be sure it is kept; 0 with the entries this call added in `added`, or the
// errno that stops the delete (the entries it added are forgotten again).
int rememberBeforeDelete(int socket, std::uint64_t cookie, in_addr gateway, std::uint32_t metric,
                         std::uint32_t index, std::vector<DeletedDefaultRoute>& added) {
    struct {
        nlmsghdr header;
        rtmsg body;
    } query{};
    query.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    query.header.nlmsg_type = RTM_GETROUTE;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.body.rtm_family = AF_INET;
    std::vector<DeletedDefaultRoute> candidates;
    const int error = netlinkExchange(socket, query.header, [&](const nlmsghdr& message) {
        DeletedDefaultRoute route;
        route.namespaceCookie = cookie;
        if (readDefaultRoute(message, RTM_NEWROUTE, route) &&
            (gateway.s_addr == 0 || route.gateway.s_addr == gateway.s_addr) &&
            (metric == 0 || route.metric == metric) &&
            (index == 0 || route.interfaceIndex == index)) {
            candidates.push_back(route);
        }
    });
    if (error != 0) {
        return error;
    }
    for (const DeletedDefaultRoute& route : candidates) {
        const std::optional<DeletedDefaultRoute> known =
            DefaultRouteMemory::find(cookie, route.gateway, route.interfaceIndex);
        if (known && sameAttributes(*known, route)) {
            continue;
        }
        DefaultRouteMemory::remember(route);
        const std::optional<DeletedDefaultRoute> kept =
            DefaultRouteMemory::find(cookie, route.gateway, route.interfaceIndex);
        if (!kept || !sameAttributes(*kept, route)) {
            for (const DeletedDefaultRoute& entry : added) {
                DefaultRouteMemory::forget(entry);
            }
            added.clear();
            return EIO;
        }
        added.push_back(route);
    }
    return 0;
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

    // The kernel's message; `restored` gives it the attributes of a default route deleted
    // earlier and names its interface, so that the route comes back as the kernel had it.
    auto build = [&](const DeletedDefaultRoute* restored) {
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
            request.body.rtm_protocol =
                (header.rtm_flags & RTF_STATIC) ? RTPROT_STATIC : RTPROT_BOOT;
            request.body.rtm_type =
                reject ? RTN_UNREACHABLE : (blackhole ? RTN_BLACKHOLE : RTN_UNICAST);
            request.body.rtm_scope =
                sendGateway || reject || blackhole ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        }
        if (restored != nullptr) {
            request.body.rtm_protocol = restored->protocol;
            request.body.rtm_scope = restored->scope;
            request.body.rtm_flags = restored->flags;
        }
        if (prefix > 0) {
            addAttribute(request, ::RTA_DST, &target, sizeof target);
        }
        if (sendGateway) {
            addAttribute(request, ::RTA_GATEWAY, &gateway, sizeof gateway);
        }
        const std::uint32_t priority =
            restored != nullptr ? restored->metric : header.rtm_rmx.rmx_hopcount;
        if (!remove || priority != 0) {
            addAttribute(request, ::RTA_PRIORITY, &priority, sizeof priority);
        }
        if (remove && header.rtm_index != 0) {
            const std::uint32_t index = header.rtm_index;
            addAttribute(request, ::RTA_OIF, &index, sizeof index);
        }
        if (restored != nullptr) {
            addAttribute(request, ::RTA_OIF, &restored->interfaceIndex,
                         sizeof restored->interfaceIndex);
            if (restored->preferredSource) {
                addAttribute(request, ::RTA_PREFSRC, &*restored->preferredSource, sizeof(in_addr));
            }
        }
        return request;
    };

    std::uint64_t cookie = 0;
    const bool defaultRoute = prefix == 0 && namespaceCookie(socket, cookie);
    if (!remove && defaultRoute && sendGateway) {
        const std::optional<DeletedDefaultRoute> restored =
            DefaultRouteMemory::find(cookie, gateway, header.rtm_index);
        if (restored) {
            Request request = build(&*restored);
            error = netlinkExchange(socket, request.header, [](const nlmsghdr&) {});
            if (error == 0) {
                DefaultRouteMemory::forget(*restored);
                return static_cast<ssize_t>(length);
            }
            if (error == EEXIST) {
                return fail(EEXIST);  // kept for the change that answers it
            }
            // The host changed since (the source address is gone, say): a plain route then.
            DefaultRouteMemory::forget(*restored);
        }
    }

    // A default route's attributes are kept before it is deleted, so that no moment leaves it
    // deleted and forgotten; one that cannot be kept is not deleted.
    std::vector<DeletedDefaultRoute> remembered;
    if (remove && defaultRoute) {
        error = rememberBeforeDelete(socket, cookie, sendGateway ? gateway : in_addr{},
                                     header.rtm_rmx.rmx_hopcount, header.rtm_index, remembered);
        if (error != 0) {
            return fail(error);
        }
    }
    Request request = build(nullptr);
    std::optional<DeletedDefaultRoute> deleted;
    if (remove && defaultRoute) {
        request.header.nlmsg_flags |= NLM_F_ECHO;  // the kernel reports the entry it deleted
    }
    error = netlinkExchange(socket, request.header, [&](const nlmsghdr& message) {
        DeletedDefaultRoute route;
        route.namespaceCookie = cookie;
        if (readDefaultRoute(message, RTM_DELROUTE, route)) {
            deleted = route;
        }
    });
    // Only the deleted route stays remembered.
    for (const DeletedDefaultRoute& entry : remembered) {
        if (error != 0 || !deleted || entry.gateway.s_addr != deleted->gateway.s_addr ||
            entry.interfaceIndex != deleted->interfaceIndex) {
            DefaultRouteMemory::forget(entry);
        }
    }
    if (error == 0 && deleted &&
        !DefaultRouteMemory::find(cookie, deleted->gateway, deleted->interfaceIndex)) {
        DefaultRouteMemory::remember(*deleted);
    }
    if (error == ENOENT && header.rtm_type != RTM_ADD) {
        error = ESRCH;  // BSD's answer for a route that is not there
    }
    return error == 0 ? static_cast<ssize_t>(length) : fail(error);
}

int close(int socket) { return ::close(socket); }

}  // namespace bsdnet
