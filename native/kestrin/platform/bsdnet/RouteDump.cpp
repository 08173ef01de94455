#include "bsdnet/RouteDump.h"

#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bsdnet/NetlinkSocket.h"
#include "bsdnet/Route.h"  // last: it gives RTAX_MAX its BSD meaning

namespace bsdnet {

namespace {

// A dump interrupted by a table change is read again, this many times at most.
constexpr int kDumpAttempts = 4;

// One next hop of one kernel route, in the terms a BSD record needs.
struct KernelRoute {
    int family = 0;  // AF_INET or AF_INET6
    unsigned char destination[16] = {};
    int prefixLength = 0;
    int gatewayFamily = 0;  // 0: leaves directly through `interfaceIndex`
    unsigned char gateway[16] = {};
    int interfaceIndex = 0;
    std::uint32_t priority = 0;
    int flags = RTF_UP;
};

int addressLength(int family) { return family == AF_INET ? 4 : 16; }

// The record's 16-bit index field: an index beyond it (Linux allows 32 bits) is given as 0, no
// interface, since its low bits may be another interface's index.
std::uint16_t recordIndex(int interfaceIndex) {
    return interfaceIndex > 0 && interfaceIndex <= 0xFFFF
               ? static_cast<std::uint16_t>(interfaceIndex)
               : 0;
}

std::size_t roundUp(std::size_t length) { return length == 0 ? 4 : (length + 3) & ~std::size_t(3); }

// The socket addresses of one record, each rounded up to 4 bytes, built in place.
class AddressList {
public:
    const unsigned char* data() const { return bytes; }
    std::size_t size() const { return used; }

    // Appends the first `length` bytes of `address`, zero-padded to the rounded length.
    void add(const void* address, std::size_t length) {
        const std::size_t rounded = roundUp(length);
        std::memset(bytes + used, 0, rounded);
        std::memcpy(bytes + used, address, length);
        used += rounded;
    }

private:
    unsigned char bytes[3 * sizeof(sockaddr_in6)] = {};
    std::size_t used = 0;
};

// Appends the full socket address of `family` holding `address`.
void addInetAddress(AddressList& list, int family, const unsigned char* address,
                    int interfaceIndex) {
    if (family == AF_INET) {
        sockaddr_in in{};
        in.sin_len = sizeof in;
        in.sin_family = BSD_AF_INET;
        std::memcpy(&in.sin_addr, address, 4);
        list.add(&in, sizeof in);
    } else {
        sockaddr_in6 in6{};
        in6.sin6_len = sizeof in6;
        in6.sin6_family = BSD_AF_INET6;
        std::memcpy(&in6.sin6_addr, address, 16);
        const bool linkLocal = address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
        in6.sin6_scope_id = linkLocal ? static_cast<std::uint32_t>(interfaceIndex) : 0;
        list.add(&in6, sizeof in6);
    }
}

// Appends the netmask of a prefix length, trimmed as BSD keeps masks: the length byte covers the
// bytes up to the last non-zero one, so the default route's mask has length 0.
void addTrimmedMask(AddressList& list, int family, int prefixLength) {
    unsigned char mask[16] = {};
    for (int bit = 0; bit < prefixLength && bit < 128; ++bit) {
        mask[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
    }
    const std::size_t addressOffset =
        family == AF_INET ? offsetof(sockaddr_in, sin_addr) : offsetof(sockaddr_in6, sin6_addr);
    std::size_t length = 0;
    for (int i = addressLength(family) - 1; i >= 0; --i) {
        if (mask[i] != 0) {
            length = addressOffset + i + 1;
            break;
        }
    }
    unsigned char full[sizeof(sockaddr_in6)] = {};
    if (length > 0) {
        full[0] = static_cast<unsigned char>(length);
        full[1] = family == AF_INET ? BSD_AF_INET : BSD_AF_INET6;
        std::memcpy(full + addressOffset, mask, addressLength(family));
    }
    list.add(full, length);
}

void appendRecord(const KernelRoute& route, RouteDump::Header header, RouteDump::Records& out) {
    AddressList addresses;
    addInetAddress(addresses, route.family, route.destination, route.interfaceIndex);
    if (route.gatewayFamily != 0) {
        addInetAddress(addresses, route.gatewayFamily, route.gateway, route.interfaceIndex);
    } else {
        sockaddr_dl dl{};
        dl.sdl_len = sizeof dl;
        dl.sdl_family = AF_LINK;
        dl.sdl_index = recordIndex(route.interfaceIndex);
        addresses.add(&dl, sizeof dl);
    }
    addTrimmedMask(addresses, route.family, route.prefixLength);

    // Both headers share the leading fields and the metrics; only the middle differs.
    rt_msghdr2 head{};
    head.rtm_msglen = static_cast<std::uint16_t>(sizeof head + addresses.size());
    head.rtm_version = RTM_VERSION;
    head.rtm_type = header == RouteDump::Header::Extended ? RTM_GET2 : RTM_GET;
    head.rtm_index = recordIndex(route.interfaceIndex);
    head.rtm_flags = route.flags;
    head.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    head.rtm_rmx.rmx_hopcount = route.priority;
    static_assert(sizeof(rt_msghdr) == sizeof(rt_msghdr2), "same header size");
    static_assert(offsetof(rt_msghdr, rtm_rmx) == offsetof(rt_msghdr2, rtm_rmx), "same metrics");

    const std::size_t length = head.rtm_msglen;
    if (out.buffer != nullptr && out.stored == out.length && length <= out.room - out.stored) {
        std::memcpy(out.buffer + out.stored, &head, sizeof head);
        std::memcpy(out.buffer + out.stored + sizeof head, addresses.data(), addresses.size());
        out.stored += length;
    }
    out.length += length;
}

// Reads the gateway of a next hop. Netlink attribute names are written `::RTA_*`: inside this
// namespace the bare names are the BSD address bits.
void readGateway(const rtattr* attribute, int routeFamily, KernelRoute& route) {
    const unsigned char* data = static_cast<const unsigned char*>(RTA_DATA(attribute));
    const std::size_t length = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == ::RTA_GATEWAY) {
        if (length >= static_cast<std::size_t>(addressLength(routeFamily))) {
            route.gatewayFamily = routeFamily;
            std::memcpy(route.gateway, data, addressLength(routeFamily));
        }
    } else if (attribute->rta_type == ::RTA_VIA && length >= sizeof(rtvia)) {
        const rtvia* via = reinterpret_cast<const rtvia*>(data);
        const int family = via->rtvia_family;
        if ((family == AF_INET || family == AF_INET6) &&
            length >= sizeof(rtvia) + static_cast<std::size_t>(addressLength(family))) {
            route.gatewayFamily = family;
            std::memcpy(route.gateway, via->rtvia_addr, addressLength(family));
        }
    }
}

void finishFlags(KernelRoute& route) {
    if (route.gatewayFamily != 0) {
        route.flags |= RTF_GATEWAY;
    }
}

// Turns one RTM_NEWROUTE message into the next hops it describes (none when it is not a route of
// the main table that BSD would list).
std::vector<KernelRoute> parseRoute(const nlmsghdr& message) {
    std::vector<KernelRoute> hops;
    if (message.nlmsg_type != RTM_NEWROUTE || message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return hops;
    }
    const rtmsg* rt = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) {
        return hops;
    }
    if (rt->rtm_flags & RTM_F_CLONED) {
        return hops;
    }

    KernelRoute base;
    base.family = rt->rtm_family;
    base.prefixLength = rt->rtm_dst_len;
    switch (rt->rtm_type) {
        case RTN_UNICAST:
            break;
        case RTN_BLACKHOLE:
            base.flags |= RTF_BLACKHOLE;
            break;
        case RTN_UNREACHABLE:
        case RTN_PROHIBIT:
            base.flags |= RTF_REJECT;
            break;
        default:
            return hops;  // local, broadcast, multicast and the like have no BSD counterpart
    }
    if (rt->rtm_dst_len == addressLength(rt->rtm_family) * 8) {
        base.flags |= RTF_HOST;
    }
    if (rt->rtm_protocol != RTPROT_KERNEL && rt->rtm_protocol != RTPROT_RA) {
        base.flags |= RTF_STATIC;
    }

    std::uint32_t table = rt->rtm_table;
    const rtattr* multipath = nullptr;
    int length = static_cast<int>(RTM_PAYLOAD(&message));
    for (const rtattr* attribute = RTM_RTA(rt); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        const std::size_t payload = RTA_PAYLOAD(attribute);
        switch (attribute->rta_type) {
            case ::RTA_TABLE:
                if (payload >= 4) std::memcpy(&table, RTA_DATA(attribute), 4);
                break;
            case ::RTA_DST:
                if (payload >= static_cast<std::size_t>(addressLength(base.family))) {
                    std::memcpy(base.destination, RTA_DATA(attribute), addressLength(base.family));
                }
                break;
            case ::RTA_OIF:
                if (payload >= 4) std::memcpy(&base.interfaceIndex, RTA_DATA(attribute), 4);
                break;
            case ::RTA_PRIORITY:
                if (payload >= 4) std::memcpy(&base.priority, RTA_DATA(attribute), 4);
                break;
            case ::RTA_GATEWAY:
            case ::RTA_VIA:
                readGateway(attribute, base.family, base);
                break;
            case ::RTA_MULTIPATH:
                multipath = attribute;
                break;
            default:
                break;
        }
    }
    if (table != RT_TABLE_MAIN) {
        return hops;
    }

    if (multipath == nullptr) {
        finishFlags(base);
        hops.push_back(base);
        return hops;
    }
    int remaining = static_cast<int>(RTA_PAYLOAD(multipath));
    const rtnexthop* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
    while (remaining >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
           hop->rtnh_len <= remaining) {
        KernelRoute route = base;
        route.gatewayFamily = 0;
        route.interfaceIndex = hop->rtnh_ifindex;
        int hopLength = hop->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
        for (const rtattr* attribute = RTNH_DATA(hop); RTA_OK(attribute, hopLength);
             attribute = RTA_NEXT(attribute, hopLength)) {
            readGateway(attribute, base.family, route);
        }
        finishFlags(route);
        hops.push_back(route);
        remaining -= RTNH_ALIGN(hop->rtnh_len);
        hop = RTNH_NEXT(hop);
    }
    return hops;
}

bool familyMatches(int requested, int kernelFamily) {
    if (requested == 0) return true;
    return (requested == BSD_AF_INET && kernelFamily == AF_INET) ||
           (requested == BSD_AF_INET6 && kernelFamily == AF_INET6);
}

int readFamily(NetlinkSocket& socket, int kernelFamily, RouteDump::Header header, int requiredFlags,
               RouteDump::Records& out) {
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        struct {
            nlmsghdr header;
            rtmsg body;
        } request{};
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        request.header.nlmsg_type = RTM_GETROUTE;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.body.rtm_family = static_cast<unsigned char>(kernelFamily);

        // A dump read again replaces what the interrupted one gave.
        const RouteDump::Records start = out;
        const int error = socket.dump(request.header, [&](const nlmsghdr& message) {
            for (const KernelRoute& route : parseRoute(message)) {
                if (route.family != kernelFamily) continue;
                if (requiredFlags != 0 && (route.flags & requiredFlags) == 0) continue;
                appendRecord(route, header, out);
            }
        });
        if (error == EAGAIN) {
            out = start;
            continue;
        }
        return error;
    }
    return EAGAIN;
}

}  // namespace

int RouteDump::read(int family, Header header, int requiredFlags, Records& records) {
    NetlinkSocket socket;
    if (socket.openError() != 0) {
        return socket.openError();
    }
    for (int kernelFamily : {AF_INET, AF_INET6}) {
        if (!familyMatches(family, kernelFamily)) continue;
        const int error = readFamily(socket, kernelFamily, header, requiredFlags, records);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

}  // namespace bsdnet
