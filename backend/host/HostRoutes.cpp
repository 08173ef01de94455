// The host's default routes through rtnetlink, and the watcher of the host's network events.
#include "host/HostRoutes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "Netlink.h"

namespace hostroutes {

namespace {

// Largest route body, in bytes, that this code keeps. dumpRoutes drops any larger body and fromHex
// refuses any text longer than twice this, so every route text handed out converts back.
const std::size_t kLargestRoute = 512;

// Only digits and lower-case letters count. "AB" fails while "ab" gives 10 and 11, so only texts
// in toHex's form decode.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Writes each byte as two lower-case digits, high nibble first: byte 0x1f becomes "1f", and a body
// of n bytes becomes 2n characters. Routes travel between the functions below, and to the journal,
// in this text form.
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

// Refuses empty, odd-length or over-long text before decoding, so a half pair never reaches
// hexValue. On a bad digit it returns false with `bytes` holding the pairs decoded so far, so
// callers must check the result before using the bytes.
bool fromHex(const std::string& text, std::string& bytes) {
    if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * kLargestRoute) {
        return false;
    }
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // For example, "3a" gives high 3 and low 10, so the byte is 3 * 16 + 10 = 58.
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

// Calls `visit` for each attribute of a route body (rtmsg + attributes); false when one does not
// lie within it.
template <class Visit>
bool forEachAttribute(const std::string& body, Visit visit) {
    // A body shorter than an aligned header has no attribute area, and the walk reports it as not
    // whole.
    if (body.size() < NLMSG_ALIGN(sizeof(rtmsg))) {
        return false;
    }
    // `length` covers only the attributes after the padded header. RTA_NEXT lowers it by each
    // attribute's aligned length.
    int length = static_cast<int>(body.size() - NLMSG_ALIGN(sizeof(rtmsg)));
    const rtattr* attribute =
        reinterpret_cast<const rtattr*>(body.data() + NLMSG_ALIGN(sizeof(rtmsg)));
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        visit(*attribute);
    }
    // Zero means the last attribute ended exactly at the body's end. A truncated or overlong tail
    // leaves a non-zero remainder, so the body counts as not whole even though the attributes
    // before it were visited.
    return length == 0;
}

// Reads the header without a size check, so the caller must hold a body at least one header long
// (isRouteText, firstHop and the others check this first, and bodyOf always makes one).
const rtmsg& headerOf(const std::string& body) {
    return *reinterpret_cast<const rtmsg*>(body.data());
}

// The attributes that make a route again; the kernel's state (cache, expiry) is left out.
bool keptAttribute(unsigned short type) {
    // The same list decides what bodyOf copies from a kernel report and what isRouteText accepts.
    // So any default route read from the table passes isRouteText's attribute test.
    switch (type) {
        case RTA_DST:
        case RTA_TABLE:
        case RTA_PRIORITY:
        case RTA_GATEWAY:
        case RTA_OIF:
        case RTA_PREFSRC:
        case RTA_MULTIPATH:
        case RTA_METRICS:
        case RTA_PREF:
        case RTA_VIA:
        case RTA_FLOW:
        case RTA_NH_ID:
            return true;
        default:
            return false;
    }
}

// A route body from the kernel's report: its header with only the flags the host sets, the
// kept attributes, the next hops' state flags cleared.
std::string bodyOf(const nlmsghdr& message) {
    // The header is copied and zero-padded to alignment, so the copied attributes start where
    // forEachAttribute and the kernel look for them.
    const rtmsg* header = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    std::string body(reinterpret_cast<const char*>(header), sizeof(rtmsg));
    body.resize(NLMSG_ALIGN(sizeof(rtmsg)), '\0');
    // Only the onlink flag survives. State the kernel reports, such as link-down, does not enter
    // the recorded route, so two reports of one route give equal bodies.
    reinterpret_cast<rtmsg*>(&body[0])->rtm_flags &= RTNH_F_ONLINK;
    // RTM_PAYLOAD counts the bytes after the header, so the walk covers this message's attributes
    // and stops at its end.
    int length = static_cast<int>(RTM_PAYLOAD(&message));
    for (const rtattr* attribute = RTM_RTA(header); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (!keptAttribute(attribute->rta_type)) {
            continue;
        }
        // Each kept attribute is copied with its declared length and then padded to RTA_ALIGN. The
        // copy keeps the kernel's layout, so it can be walked again and sent back as is.
        const std::size_t at = body.size();
        body.append(reinterpret_cast<const char*>(attribute), attribute->rta_len);
        body.resize(at + RTA_ALIGN(attribute->rta_len), '\0');
        if (attribute->rta_type == RTA_MULTIPATH) {
            // `hop` starts after the multipath attribute's own header. Each next hop's flags are
            // masked like the header's. A hop length shorter than the struct stops the walk,
            // because stepping by it could fail to advance.
            std::size_t hop = at + RTA_LENGTH(0);
            while (hop + sizeof(rtnexthop) <= at + attribute->rta_len) {
                rtnexthop* next = reinterpret_cast<rtnexthop*>(&body[hop]);
                next->rtnh_flags &= RTNH_F_ONLINK;
                if (next->rtnh_len < sizeof(rtnexthop)) {
                    break;
                }
                hop += RTNH_ALIGN(next->rtnh_len);
            }
        }
    }
    return body;
}

// The interfaces a route leaves through: its own, or each next hop's.
std::vector<int> interfacesOf(const std::string& body) {
    // RTA_OIF gives the route's single interface, and RTA_MULTIPATH gives one entry per next hop
    // in the kernel's order. A route with neither gives an empty list, which firstHop, hasNetwork
    // and listDefaultRoutes each treat as having no link.
    std::vector<int> interfaces;
    forEachAttribute(body, [&](const rtattr& attribute) {
        if (attribute.rta_type == RTA_OIF && RTA_PAYLOAD(&attribute) >= 4) {
            int index = 0;
            // Copies four bytes into an int instead of casting the pointer, because a
            // std::string's data need not be aligned for int.
            std::memcpy(&index, RTA_DATA(&attribute), 4);
            interfaces.push_back(index);
        } else if (attribute.rta_type == RTA_MULTIPATH) {
            const char* hop = static_cast<const char*>(RTA_DATA(&attribute));
            std::size_t left = RTA_PAYLOAD(&attribute);
            while (left >= sizeof(rtnexthop)) {
                const rtnexthop* next = reinterpret_cast<const rtnexthop*>(hop);
                // A hop that claims less than its own struct, or more than the bytes left, ends
                // the walk. The step is capped at `left`: with 10 bytes left and a hop length of
                // 10, RTNH_ALIGN would give 12, so the step becomes 10 and `left` stops at 0
                // instead of wrapping.
                if (next->rtnh_len < sizeof(rtnexthop) || next->rtnh_len > left) {
                    break;
                }
                interfaces.push_back(next->rtnh_ifindex);
                const std::size_t step = std::min<std::size_t>(RTNH_ALIGN(next->rtnh_len), left);
                hop += step;
                left -= step;
            }
        }
    });
    return interfaces;
}

// The zero-filled buffer makes a failed inet_ntop yield "". `data` must hold 4 bytes for AF_INET
// and 16 otherwise.
std::string addressText(int family, const void* data) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, data, text, sizeof text);
    return text;
}

// The family and bytes of an address text; false when it is none.
bool addressBytesOf(const std::string& text, int& family, std::string& bytes) {
    unsigned char value[16] = {};
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    if (::inet_pton(AF_INET, text.c_str(), value) == 1) {
        family = AF_INET;
        bytes.assign(reinterpret_cast<const char*>(value), 4);
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), value) == 1) {
        family = AF_INET6;
        bytes.assign(reinterpret_cast<const char*>(value), 16);
        return true;
    }
    return false;
}

// The first gateway of a route, its own or its first next hop's; "" when it has none.
std::string gatewayOf(const std::string& body) {
    // The first gateway found wins, and the early return skips every later attribute. In a
    // multipath route only the first next hop is read. Any family other than AF_INET is read as
    // 16-byte addresses.
    const int family = headerOf(body).rtm_family;
    const std::size_t size = family == AF_INET ? 4 : 16;
    std::string gateway;
    forEachAttribute(body, [&](const rtattr& attribute) {
        if (!gateway.empty()) {
            return;
        }
        if (attribute.rta_type == RTA_GATEWAY && RTA_PAYLOAD(&attribute) >= size) {
            gateway = addressText(family, RTA_DATA(&attribute));
        } else if (attribute.rta_type == RTA_MULTIPATH) {
            const rtnexthop* next = static_cast<const rtnexthop*>(RTA_DATA(&attribute));
            if (RTA_PAYLOAD(&attribute) < sizeof(rtnexthop) || next->rtnh_len < sizeof(rtnexthop) ||
                next->rtnh_len > RTA_PAYLOAD(&attribute)) {
                return;
            }
            // A hop's own attributes follow its rtnexthop header, and `length` is the part of the
            // hop past that header.
            int length = static_cast<int>(next->rtnh_len - RTNH_LENGTH(0));
            for (const rtattr* inner = RTNH_DATA(next); RTA_OK(inner, length);
                 inner = RTA_NEXT(inner, length)) {
                if (inner->rta_type == RTA_GATEWAY && RTA_PAYLOAD(inner) >= size) {
                    gateway = addressText(family, RTA_DATA(inner));
                }
            }
        }
    });
    return gateway;
}

// Every family other than AF_INET counts as 16 bytes, so callers check the family first where it
// matters.
std::size_t addressSize(int family) { return family == AF_INET ? 4 : 16; }

// What makes a route the same one for the kernel: family, destination, table, metric, and its
// next hops (interface and gateway each), in the kernel's order.
std::string identityOf(const std::string& body) {
    // Builds a byte key, so two bodies are the same route exactly when their keys are equal.
    // Preferred source, metrics, protocol and scope are left out. For example, two default routes
    // via one gateway that differ only in metric, 100 against 600, give different keys.
    const rtmsg& header = headerOf(body);
    std::string key(1, static_cast<char>(header.rtm_family));
    key += static_cast<char>(header.rtm_dst_len);
    // Zeros stand for a default route without RTA_DST. Only an RTA_DST of exactly the family's
    // size replaces them.
    std::string destination(addressSize(header.rtm_family), '\0');
    // RTA_TABLE overrides the header's table field when present, and a missing RTA_PRIORITY counts
    // as metric 0.
    std::uint32_t table = header.rtm_table;
    std::uint32_t metric = 0;
    std::string hops;
    forEachAttribute(body, [&](const rtattr& attribute) {
        const std::size_t size = RTA_PAYLOAD(&attribute);
        const char* data = static_cast<const char*>(RTA_DATA(&attribute));
        if (attribute.rta_type == RTA_DST && size == destination.size()) {
            destination.assign(data, size);
        } else if (attribute.rta_type == RTA_TABLE && size >= 4) {
            std::memcpy(&table, data, 4);
        } else if (attribute.rta_type == RTA_PRIORITY && size >= 4) {
            std::memcpy(&metric, data, 4);
        } else if (attribute.rta_type == RTA_OIF || attribute.rta_type == RTA_GATEWAY ||
                   attribute.rta_type == RTA_MULTIPATH || attribute.rta_type == RTA_VIA ||
                   attribute.rta_type == RTA_NH_ID) {
            // Each leaving attribute adds its type number and raw payload, in the order the body
            // holds them. Two routes with the same hops listed in another order therefore differ.
            hops += std::to_string(attribute.rta_type) + ":" + std::string(data, size) + ";";
        }
    });
    return key + destination + std::to_string(table) + "/" + std::to_string(metric) + "/" + hops;
}

// Whether the interface exists and holds an address of `family`, and whether it is up.
bool addressedAndUp(int index, int family, bool& up) {
    // getifaddrs lists entries by name, so the index is turned into a name first. An index of 0 or
    // less, an unknown index, or a failed getifaddrs gives false with `up` false. `up` is set if
    // any entry of that name carries IFF_UP, and `addressed` is set if any carries an address of
    // `family`.
    char name[IF_NAMESIZE] = {};
    up = false;
    if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
        return false;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool addressed = false;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (std::strcmp(entry->ifa_name, name) != 0) {
            continue;
        }
        up = up || (entry->ifa_flags & IFF_UP) != 0;
        addressed =
            addressed || (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == family);
    }
    ::freeifaddrs(list);
    return addressed;
}

// Whether the interface exists and holds an address of `family` (up or down).
bool holdsAddress(int index, int family) {
    bool up = false;
    return addressedAndUp(index, family, up);
}

// Whether the interface is up and holds an address of `family`.
bool isUpWithAddress(int index, int family) {
    bool up = false;
    return addressedAndUp(index, family, up) && up;
}

}  // namespace

// Accepts only what bodyOf can produce for a default route: IPv4 or IPv6, the main table, a prefix
// of at most kLongestDefaultPrefix, unicast, no flag but onlink, only kept attributes, an RTA_DST
// of the family's exact size, and attributes that fill the body exactly. restoreRoute, isInTable,
// familyOf and shareInterface use it as their gate.
bool isRouteText(const std::string& text) {
    std::string body;
    if (!fromHex(text, body) || body.size() < NLMSG_ALIGN(sizeof(rtmsg))) {
        return false;
    }
    const rtmsg& header = headerOf(body);
    bool known = true;
    const std::size_t size = addressSize(header.rtm_family);
    return (header.rtm_family == AF_INET || header.rtm_family == AF_INET6) &&
           header.rtm_table == RT_TABLE_MAIN && header.rtm_dst_len <= kLongestDefaultPrefix &&
           header.rtm_type == RTN_UNICAST && (header.rtm_flags & ~RTNH_F_ONLINK) == 0 &&
           forEachAttribute(
               body,
               [&](const rtattr& attribute) {
                   // `known` is read only after the walk, because the && operands are evaluated
                   // left to right.
                   known = known && keptAttribute(attribute.rta_type) &&
                           (attribute.rta_type != RTA_DST || RTA_PAYLOAD(&attribute) == size);
               }) &&
           known;
}

namespace {

// Each unicast route of the main table of both families whose prefix `prefixKept` accepts, as a
// body, with the seconds of life the kernel gives it and whether its link has no carrier; 0 or
// the errno.
int dumpRoutes(const std::function<bool(unsigned)>& prefixKept,
               const std::function<void(const std::string&, long long, bool)>& onRoute) {
    // One socket serves both families. `ticks` turns the kernel's expiry, given in clock ticks,
    // into seconds. Each family's routes are gathered first and handed to `onRoute` only after
    // that family's dump succeeds. An IPv6 error therefore returns after the IPv4 routes were
    // already delivered, but never part of a family.
    netlink::Socket socket(NETLINK_ROUTE);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    for (const int family : {AF_INET, AF_INET6}) {
        rtmsg query{};
        query.rtm_family = static_cast<unsigned char>(family);
        const std::string request = netlink::bodyBytes(query);
        struct Found {
            std::string body;
            long long expiresIn;
            bool linkDown;
        };
        std::vector<Found> found;
        const int error = socket.dump(RTM_GETROUTE, request, [&](const nlmsghdr& message) {
            if (message.nlmsg_type != RTM_NEWROUTE ||
                message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
                return;
            }
            const rtmsg* header = static_cast<const rtmsg*>(NLMSG_DATA(&message));
            // Routes the kernel marks as cloned (its cache entries) are skipped, along with other
            // route types and prefixes the caller does not want.
            if (!prefixKept(header->rtm_dst_len) || header->rtm_type != RTN_UNICAST ||
                (header->rtm_flags & RTM_F_CLONED) != 0) {
                return;
            }
            long long expiresIn = 0;
            int length = static_cast<int>(RTM_PAYLOAD(&message));
            for (const rtattr* attribute = RTM_RTA(header); RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length)) {
                // For example, with 100 ticks a second, an expiry of 250 ticks gives (250 + 99) /
                // 100 = 3 seconds. An expiry of 0 stays 0, which callers read as no expiry.
                if (attribute->rta_type == RTA_CACHEINFO &&
                    RTA_PAYLOAD(attribute) >= sizeof(rta_cacheinfo) && ticks > 0) {
                    rta_cacheinfo info;
                    std::memcpy(&info, RTA_DATA(attribute), sizeof info);
                    // Rounded up: a route about to expire still has a second.
                    expiresIn = (static_cast<long long>(info.rta_expires) + ticks - 1) / ticks;
                }
            }
            std::string body = bodyOf(message);
            // The header's table field has only 8 bits. RTA_TABLE carries the full table id, so it
            // is checked too before a route counts as the main table's.
            std::uint32_t table = header->rtm_table;
            forEachAttribute(body, [&](const rtattr& attribute) {
                if (attribute.rta_type == RTA_TABLE && RTA_PAYLOAD(&attribute) >= 4) {
                    std::memcpy(&table, RTA_DATA(&attribute), 4);
                }
            });
            // The link-down state comes from the kernel's header, because bodyOf has masked that
            // flag out of the body.
            if (table == RT_TABLE_MAIN && body.size() <= kLargestRoute) {
                found.push_back(
                    {std::move(body), expiresIn, (header->rtm_flags & RTNH_F_LINKDOWN) != 0});
            }
        });
        if (error != 0) {
            return error;
        }
        for (const Found& route : found) {
            onRoute(route.body, route.expiresIn, route.linkDown);
        }
    }
    return 0;
}

// The default routes: a prefix of at most kLongestDefaultPrefix.
int dumpDefaultRoutes(const std::function<void(const std::string&, long long, bool)>& onRoute) {
    return dumpRoutes([](unsigned prefix) { return prefix <= kLongestDefaultPrefix; }, onRoute);
}

}  // namespace

// A route is left out only when it has an interface and every one of its interfaces is in
// `skipped`. For example, with skipped {5}, a route via dev 5 is left out, while a multipath route
// over 5 and 3, or a route with no interface, is kept. On a dump error `routes` is emptied and
// false is returned.
bool listDefaultRoutes(const std::vector<int>& skipped, std::vector<ListedRoute>& routes) {
    std::vector<ListedRoute> found;
    const int error =
        dumpDefaultRoutes([&](const std::string& body, long long expiresIn, bool linkDown) {
            const std::vector<int> interfaces = interfacesOf(body);
            const bool tunnelOnly =
                !interfaces.empty() &&
                std::all_of(interfaces.begin(), interfaces.end(), [&](int index) {
                    return std::find(skipped.begin(), skipped.end(), index) != skipped.end();
                });
            if (!tunnelOnly) {
                found.push_back({toHex(body), expiresIn, linkDown});
            }
        });
    routes.clear();
    if (error != 0) {
        return false;
    }
    routes = std::move(found);
    return true;
}

// Makes the same selection, giving only the texts, without expiry or link state.
bool listDefaultRoutes(const std::vector<int>& skipped, std::vector<std::string>& routes) {
    std::vector<ListedRoute> listed;
    routes.clear();
    if (!listDefaultRoutes(skipped, listed)) {
        return false;
    }
    for (const ListedRoute& route : listed) {
        routes.push_back(route.text);
    }
    return true;
}

// Compares identities, not bytes. A route that differs only in attributes identityOf ignores
// (preferred source, metrics) still counts as present. Only the default routes of the main table
// are searched, and a failed dump counts as absent.
bool isInTable(const std::string& route) {
    std::string body;
    if (!isRouteText(route) || !fromHex(route, body)) {
        return false;
    }
    const std::string identity = identityOf(body);
    bool found = false;
    const int error = dumpDefaultRoutes([&](const std::string& listed, long long, bool) {
        found = found || identityOf(listed) == identity;
    });
    return error == 0 && found;
}

// Deletes by the whole body, with no isRouteText check, so held piece routes can be deleted too.
// The kernel's ENOENT becomes ESRCH, which HostRestore::undo takes as already gone.
int deleteRoute(const std::string& route) {
    std::string body;
    if (!fromHex(route, body)) {
        return EINVAL;
    }
    netlink::Socket socket(NETLINK_ROUTE);
    const int error = socket.command(RTM_DELROUTE, 0, body);
    return error == ENOENT ? ESRCH : error;
}

// A text that is not a default route returns Unreachable with EINVAL. HostRestore then logs the
// change as dropped instead of retrying it.
Restore restoreRoute(const std::string& route, long long expiresIn, int& error) {
    std::string body;
    if (!isRouteText(route) || !fromHex(route, body)) {
        error = EINVAL;
        return Restore::Unreachable;
    }
    const int family = headerOf(body).rtm_family;
    // Only an IPv6 route is given RTA_EXPIRES, capped at 0x7fffffff seconds, so an IPv4 route
    // comes back without expiry. For example, expiresIn 1800 adds an attribute of 1800 seconds.
    if (expiresIn > 0 && family == AF_INET6) {
        const std::uint32_t seconds =
            static_cast<std::uint32_t>(std::min<long long>(expiresIn, 0x7fffffff));
        rtattr attribute{};
        attribute.rta_type = RTA_EXPIRES;
        attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof seconds));
        // No padding is added: the body is aligned before, and the 4-byte header plus the 4-byte
        // value keep it aligned.
        body.append(reinterpret_cast<const char*>(&attribute), sizeof attribute);
        body.append(reinterpret_cast<const char*>(&seconds), sizeof seconds);
    }
    netlink::Socket socket(NETLINK_ROUTE);
    // NLM_F_EXCL makes the kernel answer EEXIST instead of replacing a route with the same key, so
    // the network's own route is never overwritten here.
    error = socket.command(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, body);
    if (error == EEXIST) {
        // Another route of that destination and metric may hold the place: only the same one
        // counts as back. IPv4 keeps the two side by side when appended; IPv6 would merge them
        // into one route of several next hops, which is not the route that was there.
        if (isInTable(route)) {
            return Restore::Present;
        }
        // The IPv4 append is checked by identity afterwards. If the table still lacks the exact
        // route, the outcome is forced to EEXIST, and so to Failed, which leaves the change
        // recorded for a retry.
        if (family == AF_INET) {
            error = socket.command(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, body);
            if (error == 0 && !isInTable(route)) {
                error = EEXIST;
            }
        }
    }
    if (error == 0) {
        return Restore::Added;
    }
    if (error == EEXIST) {
        return Restore::Failed;
    }
    // Unreachable, which the caller drops, needs two things: every interface the route leaves
    // through is up with an address of its family, and the kernel refused the gateway. Any other
    // error, such as an interface that is down or gone, gives Failed, which stays pending.
    const std::vector<int> interfaces = interfacesOf(body);
    const bool networkThere =
        !interfaces.empty() && std::all_of(interfaces.begin(), interfaces.end(), [&](int index) {
            return isUpWithAddress(index, family);
        });
    const bool refusedGateway = error == ENETUNREACH || error == EINVAL || error == EHOSTUNREACH;
    return networkThere && refusedGateway ? Restore::Unreachable : Restore::Failed;
}

Restore restoreRoute(const std::string& route, int& error) { return restoreRoute(route, 0, error); }

// Returns 0 when the text is not a valid default route.
int familyOf(const std::string& route) {
    std::string body;
    return isRouteText(route) && fromHex(route, body) ? headerOf(body).rtm_family : 0;
}

// True when both texts are valid default routes of one family and any interface of one is in the
// other's list. For example, [2] and a multipath over [3, 2] share interface 2. Invalid texts or
// different families give false.
bool shareInterface(const std::string& route, const std::string& other) {
    std::string first;
    std::string second;
    if (!isRouteText(route) || !isRouteText(other) || !fromHex(route, first) ||
        !fromHex(other, second) || headerOf(first).rtm_family != headerOf(second).rtm_family) {
        return false;
    }
    const std::vector<int> mine = interfacesOf(first);
    const std::vector<int> theirs = interfacesOf(second);
    return std::any_of(mine.begin(), mine.end(), [&](int index) {
        return std::find(theirs.begin(), theirs.end(), index) != theirs.end();
    });
}

std::string describeRoute(const std::string& route) {
    std::string body;
    if (!fromHex(route, body) || body.size() < sizeof(rtmsg)) {
        return "a default route that cannot be read";
    }
    const rtmsg& header = headerOf(body);
    std::string text =
        std::string("the ") + (header.rtm_family == AF_INET6 ? "IPv6 " : "") + "default route";
    if (header.rtm_dst_len != 0) {
        std::string destination(addressSize(header.rtm_family), '\0');
        forEachAttribute(body, [&](const rtattr& attribute) {
            if (attribute.rta_type == RTA_DST && RTA_PAYLOAD(&attribute) == destination.size()) {
                destination.assign(static_cast<const char*>(RTA_DATA(&attribute)),
                                   destination.size());
            }
        });
        // A non-zero prefix names the destination instead. Block routes from blockRouteText are
        // unreachable ones, so they read as "the unreachable route".
        text = std::string(header.rtm_type == RTN_UNREACHABLE ? "the unreachable route "
                                                              : "the route ") +
               addressText(header.rtm_family, destination.data()) + "/" +
               std::to_string(header.rtm_dst_len);
    }
    const std::string gateway = gatewayOf(body);
    if (!gateway.empty()) {
        text += " via " + gateway;
    }
    for (const int index : interfacesOf(body)) {
        char name[IF_NAMESIZE] = {};
        // An interface that no longer exists is shown by its index in digits.
        text +=
            " dev " + std::string(::if_indextoname(static_cast<unsigned>(index), name) != nullptr
                                      ? name
                                      : std::to_string(index));
    }
    std::uint32_t metric = 0;
    forEachAttribute(body, [&](const rtattr& attribute) {
        if (attribute.rta_type == RTA_PRIORITY && RTA_PAYLOAD(&attribute) >= 4) {
            std::memcpy(&metric, RTA_DATA(&attribute), 4);
        }
    });
    return text + " metric " + std::to_string(metric) + " proto " +
           std::to_string(header.rtm_protocol);
}

// Empty when the text does not decode. The family is not checked.
std::vector<int> routeInterfaces(const std::string& route) {
    std::string body;
    return fromHex(route, body) ? interfacesOf(body) : std::vector<int>();
}

// The gateway is "" for an on-link route. The first interface must be positive, so a route without
// one gives false and leaves the outputs untouched.
bool firstHop(const std::string& route, std::string& gateway, int& interfaceIndex) {
    std::string body;
    if (!fromHex(route, body) || body.size() < NLMSG_ALIGN(sizeof(rtmsg)) ||
        (headerOf(body).rtm_family != AF_INET && headerOf(body).rtm_family != AF_INET6)) {
        return false;
    }
    const std::vector<int> interfaces = interfacesOf(body);
    if (interfaces.empty() || interfaces.front() <= 0) {
        return false;
    }
    gateway = gatewayOf(body);
    interfaceIndex = interfaces.front();
    return true;
}

// A multipath route gives one Hop per next hop, each with its own gateway. Any other route gives
// one Hop from RTA_OIF and RTA_GATEWAY, and a field the route lacks keeps Hop's initial value. An
// unreadable text or an unknown family gives an empty list.
std::vector<Hop> hopsOfRoute(const std::string& route) {
    std::vector<Hop> hops;
    std::string body;
    if (!fromHex(route, body) || body.size() < NLMSG_ALIGN(sizeof(rtmsg)) ||
        (headerOf(body).rtm_family != AF_INET && headerOf(body).rtm_family != AF_INET6)) {
        return hops;
    }
    const int family = headerOf(body).rtm_family;
    const std::size_t size = addressSize(family);
    Hop own;
    bool multipath = false;
    forEachAttribute(body, [&](const rtattr& attribute) {
        if (attribute.rta_type == RTA_OIF && RTA_PAYLOAD(&attribute) >= 4) {
            std::memcpy(&own.interfaceIndex, RTA_DATA(&attribute), 4);
        } else if (attribute.rta_type == RTA_GATEWAY && RTA_PAYLOAD(&attribute) >= size) {
            own.gateway = addressText(family, RTA_DATA(&attribute));
        } else if (attribute.rta_type == RTA_MULTIPATH) {
            multipath = true;
            const char* at = static_cast<const char*>(RTA_DATA(&attribute));
            std::size_t left = RTA_PAYLOAD(&attribute);
            while (left >= sizeof(rtnexthop)) {
                const rtnexthop* next = reinterpret_cast<const rtnexthop*>(at);
                if (next->rtnh_len < sizeof(rtnexthop) || next->rtnh_len > left) {
                    break;
                }
                Hop hop;
                hop.interfaceIndex = next->rtnh_ifindex;
                int length = static_cast<int>(next->rtnh_len - RTNH_LENGTH(0));
                for (const rtattr* inner = RTNH_DATA(next); RTA_OK(inner, length);
                     inner = RTA_NEXT(inner, length)) {
                    if (inner->rta_type == RTA_GATEWAY && RTA_PAYLOAD(inner) >= size) {
                        hop.gateway = addressText(family, RTA_DATA(inner));
                    }
                }
                hops.push_back(hop);
                const std::size_t step = std::min<std::size_t>(RTNH_ALIGN(next->rtnh_len), left);
                at += step;
                left -= step;
            }
        }
    });
    if (!multipath) {
        hops.push_back(own);
    }
    return hops;
}

namespace {

// A held route's body: `type` to piece `piece` of `family` at `metric`, then `hops` (attributes
// that say how it leaves).
std::string heldBody(int family, unsigned piece, unsigned char type, std::uint32_t metric,
                     unsigned char scope, const std::string& hops) {
    // The header matches what isHeldRouteText requires: kPiecePrefix bits, the main table,
    // protocol static and flags 0. isHeldRouteText accepts nothing else.
    rtmsg header{};
    header.rtm_family = static_cast<unsigned char>(family);
    header.rtm_dst_len = static_cast<unsigned char>(kPiecePrefix);
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_STATIC;
    header.rtm_scope = scope;
    header.rtm_type = type;
    std::string body(reinterpret_cast<const char*>(&header), sizeof header);
    body.resize(NLMSG_ALIGN(body.size()), '\0');
    std::string destination(addressSize(family), '\0');
    // Piece `piece` fills the top kPiecePrefix bits of the first byte, and every other byte stays
    // zero. This only works while kPiecePrefix is at most 8 and `piece` fits those bits.
    destination[0] = static_cast<char>(piece << (8 - kPiecePrefix));
    // Each attribute is padded to alignment, so `hops`, which hopsOf already aligned, can follow
    // as raw bytes.
    const auto append = [&](unsigned short kind, const std::string& data) {
        rtattr attribute{};
        attribute.rta_type = kind;
        attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(data.size()));
        body.append(reinterpret_cast<const char*>(&attribute), sizeof attribute);
        body += data;
        body.resize(NLMSG_ALIGN(body.size()), '\0');
    };
    append(RTA_DST, destination);
    append(RTA_PRIORITY, std::string(reinterpret_cast<const char*>(&metric), 4));
    body += hops;
    return body;
}

// The attributes of a route body that say how it leaves, as they stand in it.
std::string hopsOf(const std::string& body) {
    // Copies gateway, interface, next hops and via as they stand, with their padding, so a piece
    // built from them leaves exactly as the original route does.
    std::string hops;
    forEachAttribute(body, [&](const rtattr& attribute) {
        if (attribute.rta_type == RTA_GATEWAY || attribute.rta_type == RTA_OIF ||
            attribute.rta_type == RTA_MULTIPATH || attribute.rta_type == RTA_VIA) {
            const std::size_t at = hops.size();
            hops.append(reinterpret_cast<const char*>(&attribute), attribute.rta_len);
            hops.resize(at + RTA_ALIGN(attribute.rta_len), '\0');
        }
    });
    return hops;
}

// 0 when the body has no RTA_PRIORITY.
std::uint32_t metricOfBody(const std::string& body) {
    std::uint32_t metric = 0;
    forEachAttribute(body, [&](const rtattr& attribute) {
        if (attribute.rta_type == RTA_PRIORITY && RTA_PAYLOAD(&attribute) >= 4) {
            std::memcpy(&metric, RTA_DATA(&attribute), 4);
        }
    });
    return metric;
}

// The destination bytes of a route body (zeros when it names none).
std::string destinationOf(const std::string& body) {
    // Reads the family from the header, so the caller must hold at least a header.
    std::string destination(addressSize(headerOf(body).rtm_family), '\0');
    forEachAttribute(body, [&](const rtattr& attribute) {
        if (attribute.rta_type == RTA_DST && RTA_PAYLOAD(&attribute) == destination.size()) {
            destination.assign(static_cast<const char*>(RTA_DATA(&attribute)), destination.size());
        }
    });
    return destination;
}

// Whether the body holds exactly one attribute of each type of `required` and none outside
// `allowed`, each of the size its type has in the route's family.
// Next hops (RTA_MULTIPATH) are read as the kernel reads them: only their length is checked here.
bool hasOnlyAttributes(const std::string& body, const std::vector<unsigned short>& required,
                       const std::vector<unsigned short>& allowed,
                       std::vector<unsigned short>& seen) {
    // `seen` records the types in order. A repeated type fails the not-yet-seen test before it is
    // pushed. RTA_DST and RTA_GATEWAY must be exactly the address size, RTA_MULTIPATH at least one
    // rtnexthop, and every other type exactly 4 bytes. The body must also be whole, and `seen` is
    // left for the caller to inspect.
    const std::size_t size = addressSize(headerOf(body).rtm_family);
    bool sound = true;
    const bool whole = forEachAttribute(body, [&](const rtattr& attribute) {
        const unsigned short type = attribute.rta_type;
        const std::size_t payload = RTA_PAYLOAD(&attribute);
        sound = sound && std::find(allowed.begin(), allowed.end(), type) != allowed.end() &&
                std::find(seen.begin(), seen.end(), type) == seen.end() &&
                (type == RTA_MULTIPATH                      ? payload >= sizeof(rtnexthop)
                 : (type == RTA_DST || type == RTA_GATEWAY) ? payload == size
                                                            : payload == 4);
        seen.push_back(type);
    });
    return whole && sound && std::all_of(required.begin(), required.end(), [&](unsigned short t) {
               return std::find(seen.begin(), seen.end(), t) != seen.end();
           });
}

}  // namespace

// An unreachable route for one piece at kBlockMetric, with no hops. An unknown family or a piece
// of kPieceCount or more gives "".
std::string blockRouteText(int family, unsigned piece) {
    if ((family != AF_INET && family != AF_INET6) || piece >= kPieceCount) {
        return "";
    }
    return toHex(heldBody(family, piece, RTN_UNREACHABLE, kBlockMetric, RT_SCOPE_UNIVERSE, ""));
}

// Splits a unicast route whose prefix is shorter than kPiecePrefix into the pieces it covers. Each
// piece is a unicast route at kPieceMetric with the route's scope and leaving attributes. A route
// with nothing to leave by, or that cannot be split, gives none.
std::vector<std::string> piecesOf(const std::string& route) {
    std::vector<std::string> pieces;
    std::string body;
    if (!fromHex(route, body) || body.size() < NLMSG_ALIGN(sizeof(rtmsg))) {
        return pieces;
    }
    const rtmsg& header = headerOf(body);
    if ((header.rtm_family != AF_INET && header.rtm_family != AF_INET6) ||
        header.rtm_dst_len >= kPiecePrefix || header.rtm_type != RTN_UNICAST) {
        return pieces;
    }
    const std::string hops = hopsOf(body);
    if (hops.empty()) {
        return pieces;
    }
    // The pieces within the route's own prefix: its first bits are theirs.
    const unsigned first = static_cast<unsigned char>(destinationOf(body)[0]) >> (8 - kPiecePrefix);
    // `free` is the number of piece bits the route leaves open, so it covers 2^free pieces. `base`
    // clears those bits of the route's first piece: with free 1 and first 3, base is 2 and the
    // pieces are 2 and 3.
    const unsigned free = kPiecePrefix - header.rtm_dst_len;
    const unsigned base = first >> free << free;
    for (unsigned piece = base; piece < base + (1u << free); ++piece) {
        pieces.push_back(toHex(
            heldBody(header.rtm_family, piece, RTN_UNICAST, kPieceMetric, header.rtm_scope, hops)));
    }
    return pieces;
}

// Accepts exactly the two shapes heldBody makes. A block is unreachable, universe scope, only DST
// and PRIORITY, at kBlockMetric. A piece is unicast at kPieceMetric and leaves through RTA_OIF or
// next hops. The header fields must match what heldBody sets.
bool isHeldRouteText(const std::string& text) {
    std::string body;
    if (!fromHex(text, body) || body.size() < NLMSG_ALIGN(sizeof(rtmsg))) {
        return false;
    }
    const rtmsg& header = headerOf(body);
    if ((header.rtm_family != AF_INET && header.rtm_family != AF_INET6) ||
        header.rtm_dst_len != kPiecePrefix || header.rtm_table != RT_TABLE_MAIN ||
        header.rtm_protocol != RTPROT_STATIC || header.rtm_flags != 0 || header.rtm_src_len != 0 ||
        header.rtm_tos != 0) {
        return false;
    }
    // The destination is a piece: nothing beyond its first bits.
    const std::string destination = destinationOf(body);
    // The bits of the first byte below the piece bits must be zero, and so must every later byte.
    if ((static_cast<unsigned char>(destination[0]) & ((1u << (8 - kPiecePrefix)) - 1)) != 0 ||
        destination.find_first_not_of('\0', 1) != std::string::npos) {
        return false;
    }
    std::vector<unsigned short> seen;
    if (header.rtm_type == RTN_UNREACHABLE) {
        return header.rtm_scope == RT_SCOPE_UNIVERSE &&
               hasOnlyAttributes(body, {RTA_DST, RTA_PRIORITY}, {RTA_DST, RTA_PRIORITY}, seen) &&
               metricOfBody(body) == kBlockMetric;
    }
    if (header.rtm_type != RTN_UNICAST ||
        !hasOnlyAttributes(body, {RTA_DST, RTA_PRIORITY},
                           {RTA_DST, RTA_PRIORITY, RTA_OIF, RTA_GATEWAY, RTA_MULTIPATH}, seen)) {
        return false;
    }
    // A piece of the tunnel leaves through an interface of its own or next hops.
    return metricOfBody(body) == kPieceMetric &&
           (std::find(seen.begin(), seen.end(), RTA_OIF) != seen.end() ||
            std::find(seen.begin(), seen.end(), RTA_MULTIPATH) != seen.end());
}

// Adds only texts that isHeldRouteText accepts. NLM_F_EXCL makes an existing route with the same
// key come back as EEXIST instead of being replaced.
int addRoute(const std::string& route) {
    std::string body;
    if (!isHeldRouteText(route) || !fromHex(route, body)) {
        return EINVAL;
    }
    netlink::Socket socket(NETLINK_ROUTE);
    return socket.command(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, body);
}

// -1 when unreadable, a value no real prefix (0 to 128) takes, so it never matches one.
int prefixOf(const std::string& route) {
    std::string body;
    return fromHex(route, body) && body.size() >= NLMSG_ALIGN(sizeof(rtmsg))
               ? headerOf(body).rtm_dst_len
               : -1;
}

// 0 when the text is unreadable or has no metric.
std::uint32_t metricOf(const std::string& route) {
    std::string body;
    return fromHex(route, body) && body.size() >= NLMSG_ALIGN(sizeof(rtmsg)) ? metricOfBody(body)
                                                                             : 0;
}

bool hasNetwork(const std::string& route) {
    std::string body;
    if (!fromHex(route, body) || body.size() < NLMSG_ALIGN(sizeof(rtmsg))) {
        return false;
    }
    const int family = headerOf(body).rtm_family;
    const std::vector<int> interfaces = interfacesOf(body);
    // A link that is down keeps its network while it keeps its addresses.
    if (interfaces.empty() || !std::all_of(interfaces.begin(), interfaces.end(), [&](int index) {
            return holdsAddress(index, family);
        })) {
        return false;
    }
    std::string source;
    forEachAttribute(body, [&](const rtattr& attribute) {
        if (attribute.rta_type == RTA_PREFSRC && RTA_PAYLOAD(&attribute) == addressSize(family)) {
            source.assign(static_cast<const char*>(RTA_DATA(&attribute)), addressSize(family));
        }
    });
    if (source.empty()) {
        return true;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool held = false;
    // Stops at the first entry that holds the source, and `held` ends the loop.
    for (const ifaddrs* entry = list; entry != nullptr && !held; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) {
            continue;
        }
        const void* address =
            family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        held = std::memcmp(address, source.data(), source.size()) == 0;
    }
    ::freeifaddrs(list);
    return held;
}

namespace {

// Pads the body to alignment after each attribute, so the next one starts where the kernel
// expects.
void appendAttribute(std::string& body, unsigned short type, const std::string& data) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(data.size()));
    body.append(reinterpret_cast<const char*>(&attribute), sizeof attribute);
    body += data;
    body.resize(NLMSG_ALIGN(body.size()), '\0');
}

// Four bytes of `value` in host byte order, the form rtnetlink uses for interface indices.
std::string intBytes(int value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// The header of a unicast route of the main table made by the daemon (protocol static) to a
// destination of `prefix` bits, with `scope`; its attributes follow.
std::string staticRouteHeader(int family, int prefix, unsigned char scope) {
    // Builds the header alone, zero-padded to alignment, so attributes appended after it start
    // where the kernel expects.
    rtmsg header{};
    header.rtm_family = static_cast<unsigned char>(family);
    header.rtm_dst_len = static_cast<unsigned char>(prefix);
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_STATIC;
    header.rtm_scope = scope;
    header.rtm_type = RTN_UNICAST;
    std::string body(reinterpret_cast<const char*>(&header), sizeof header);
    body.resize(NLMSG_ALIGN(body.size()), '\0');
    return body;
}

// The body of a host route to `address` via `gateway` on `interfaceIndex`; "" when a text is
// not an address of one family.
std::string hostRouteBody(const std::string& address, const std::string& gateway,
                          int interfaceIndex) {
    // The prefix is the full address length (32 or 128 bits). With no gateway the scope is link,
    // and with one it is universe. RTA_OIF is added only for a positive index. addHostRoute and
    // deleteHostRoute build the same body from the same inputs, so a deletion names what was
    // added.
    int family = 0;
    int gatewayFamily = 0;
    std::string destination;
    std::string via;
    if (!addressBytesOf(address, family, destination) ||
        (!gateway.empty() &&
         (!addressBytesOf(gateway, gatewayFamily, via) || gatewayFamily != family))) {
        return "";
    }
    std::string body = staticRouteHeader(family, static_cast<int>(destination.size() * 8),
                                         gateway.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
    appendAttribute(body, RTA_DST, destination);
    if (!via.empty()) {
        appendAttribute(body, RTA_GATEWAY, via);
    }
    if (interfaceIndex > 0) {
        appendAttribute(body, RTA_OIF, intBytes(interfaceIndex));
    }
    return body;
}

}  // namespace

namespace {

// The kernel's unicast route for `address` now (RTM_GETROUTE with `flags`): its prefix length,
// gateway ("" on the link) and interface; false when there is none or the text is no address.
bool lookUp(const std::string& address, unsigned flags, int& prefix, std::string& gateway,
            int& interfaceIndex) {
    // Asks the kernel for the route it would use for this one address. With RTM_F_FIB_MATCH the
    // answer is the matching table entry, with that entry's own prefix. Without it, the answer
    // carries the address's full length. Only a unicast answer with a positive interface counts as
    // found, and a later answer overwrites an earlier one.
    int family = 0;
    std::string destination;
    if (!addressBytesOf(address, family, destination)) {
        return false;
    }
    rtmsg query{};
    query.rtm_family = static_cast<unsigned char>(family);
    query.rtm_dst_len = static_cast<unsigned char>(destination.size() * 8);
    query.rtm_flags = flags;
    std::string body(reinterpret_cast<const char*>(&query), sizeof query);
    body.resize(NLMSG_ALIGN(body.size()), '\0');
    appendAttribute(body, RTA_DST, destination);
    bool found = false;
    netlink::Socket socket(NETLINK_ROUTE);
    const int error = socket.exchange(RTM_GETROUTE, NLM_F_ACK, body, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWROUTE || message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
            return true;
        }
        const rtmsg* header = static_cast<const rtmsg*>(NLMSG_DATA(&message));
        if (header->rtm_type != RTN_UNICAST) {
            return true;
        }
        prefix = header->rtm_dst_len;
        gateway.clear();
        interfaceIndex = 0;
        int length = static_cast<int>(RTM_PAYLOAD(&message));
        for (const rtattr* attribute = RTM_RTA(header); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= 4) {
                std::memcpy(&interfaceIndex, RTA_DATA(attribute), 4);
            } else if (attribute->rta_type == RTA_GATEWAY &&
                       RTA_PAYLOAD(attribute) >= destination.size()) {
                gateway = addressText(family, RTA_DATA(attribute));
            }
        }
        found = interfaceIndex > 0;
        return true;
    });
    return error == 0 && found;
}

}  // namespace

// The first lookup supplies gateway and interface. The second supplies only the prefix of the
// matching entry. When the second lookup fails, `prefix` stays -1 but the call still returns true.
bool lookUpPath(const std::string& address, std::string& gateway, int& interfaceIndex,
                int& prefix) {
    int cachedPrefix = 0;
    std::string matchedGateway;
    int matchedInterface = 0;
    prefix = -1;
    if (!lookUp(address, 0, cachedPrefix, gateway, interfaceIndex)) {
        return false;
    }
    // The route of the table that matched, with its own prefix.
    if (!lookUp(address, RTM_F_FIB_MATCH, prefix, matchedGateway, matchedInterface)) {
        prefix = -1;
    }
    return true;
}

bool hasHostRoute(const std::string& address) {
    int family = 0;
    std::string bytes;
    int prefix = 0;
    std::string gateway;
    int interfaceIndex = 0;
    // The route of the table that matches, with its own prefix, not the address's cached one.
    return addressBytesOf(address, family, bytes) &&
           lookUp(address, RTM_F_FIB_MATCH, prefix, gateway, interfaceIndex) &&
           prefix == static_cast<int>(bytes.size() * 8);
}

// IPv4 only, with a prefix from 0 to 32. An existing route with the same key is replaced through
// NLM_F_REPLACE instead of failing with EEXIST. Prefix 0 leaves out RTA_DST, which makes a default
// route.
int addGatewayRoute(const std::string& destination, int prefix, const std::string& gateway,
                    int interfaceIndex, std::uint32_t metric) {
    int family = 0;
    int gatewayFamily = 0;
    std::string bytes;
    std::string via;
    if (!addressBytesOf(destination, family, bytes) || family != AF_INET ||
        !addressBytesOf(gateway, gatewayFamily, via) || gatewayFamily != AF_INET || prefix < 0 ||
        prefix > 32) {
        return EINVAL;
    }
    // The table holds the network: the host bits of the text go.
    for (int bit = prefix; bit < 32; ++bit) {
        bytes[bit / 8] = static_cast<char>(bytes[bit / 8] & ~(0x80 >> (bit % 8)));
    }
    std::string body = staticRouteHeader(AF_INET, prefix, RT_SCOPE_UNIVERSE);
    if (prefix > 0) {
        appendAttribute(body, RTA_DST, bytes);
    }
    appendAttribute(body, RTA_GATEWAY, via);
    appendAttribute(body, RTA_PRIORITY, std::string(reinterpret_cast<const char*>(&metric), 4));
    if (interfaceIndex > 0) {
        appendAttribute(body, RTA_OIF, intBytes(interfaceIndex));
    }
    netlink::Socket socket(NETLINK_ROUTE);
    const int error = socket.command(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, body);
    return error == EEXIST ? socket.command(RTM_NEWROUTE, NLM_F_REPLACE, body) : error;
}

// Adds with NLM_F_EXCL, so an existing host route with the same key gives EEXIST. Unusable texts
// give EINVAL.
int addHostRoute(const std::string& address, const std::string& gateway, int interfaceIndex) {
    const std::string body = hostRouteBody(address, gateway, interfaceIndex);
    if (body.empty()) {
        return EINVAL;
    }
    netlink::Socket socket(NETLINK_ROUTE);
    return socket.command(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, body);
}

// Maps ENOENT to ESRCH, as deleteRoute does, so callers test one code for "already gone".
int deleteHostRoute(const std::string& address, const std::string& gateway, int interfaceIndex) {
    const std::string body = hostRouteBody(address, gateway, interfaceIndex);
    if (body.empty()) {
        return EINVAL;
    }
    netlink::Socket socket(NETLINK_ROUTE);
    const int error = socket.command(RTM_DELROUTE, 0, body);
    return error == ENOENT ? ESRCH : error;
}

bool listRoutesTo(const std::string& destination, int prefix, std::vector<ListedRoute>& routes) {
    routes.clear();
    int family = 0;
    std::string bytes;
    if (!addressBytesOf(destination, family, bytes) || prefix < 0 ||
        prefix > static_cast<int>(bytes.size() * 8)) {
        return false;
    }
    // Works on a copy and clears every bit from `prefix` on, so both sides are compared as
    // networks.
    const auto masked = [prefix](std::string address) {
        for (std::size_t bit = static_cast<std::size_t>(prefix); bit < address.size() * 8; ++bit) {
            address[bit / 8] = static_cast<char>(address[bit / 8] & ~(0x80 >> (bit % 8)));
        }
        return address;
    };
    const std::string wanted = masked(bytes);
    std::vector<ListedRoute> found;
    const int error = dumpRoutes(
        [prefix](unsigned length) { return static_cast<int>(length) == prefix; },
        [&](const std::string& body, long long expiresIn, bool linkDown) {
            if (headerOf(body).rtm_family == family && masked(destinationOf(body)) == wanted) {
                found.push_back({toHex(body), expiresIn, linkDown});
            }
        });
    if (error != 0) {
        return false;
    }
    routes = std::move(found);
    return true;
}

// Every unicast route of the main table of both families, with any prefix. Cloned entries are
// excluded.
bool listRoutes(std::vector<ListedRoute>& routes) {
    routes.clear();
    std::vector<ListedRoute> found;
    const int error = dumpRoutes([](unsigned) { return true; },
                                 [&](const std::string& body, long long expiresIn, bool linkDown) {
                                     found.push_back({toHex(body), expiresIn, linkDown});
                                 });
    if (error != 0) {
        return false;
    }
    routes = std::move(found);
    return true;
}

// -1 when the text is unreadable, a value no protocol byte takes.
int protocolOf(const std::string& route) {
    std::string body;
    return fromHex(route, body) && body.size() >= NLMSG_ALIGN(sizeof(rtmsg))
               ? headerOf(body).rtm_protocol
               : -1;
}

std::string destinationTextOf(const std::string& route) {
    std::string body;
    if (!fromHex(route, body) || body.size() < NLMSG_ALIGN(sizeof(rtmsg)) ||
        (headerOf(body).rtm_family != AF_INET && headerOf(body).rtm_family != AF_INET6)) {
        return "";
    }
    return addressText(headerOf(body).rtm_family, destinationOf(body).data());
}

// The pipe is the stop channel. If it cannot be made, no thread starts and no events are watched.
// The socket joins the link, address and route groups of both families. Being nonblocking lets
// run's drain loop end once the socket is empty.
NetworkEvents::NetworkEvents(std::function<void()> changedCallback)
    : changed(std::move(changedCallback)) {
    if (::pipe2(wakeFds, O_CLOEXEC) != 0) {
        wakeFds[0] = wakeFds[1] = -1;
        return;
    }
    eventFd = netlink::openSocket(NETLINK_ROUTE,
                                  RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                      RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
                                  SOCK_NONBLOCK);
    // The thread starts last, once the pipe and socket it polls are set.
    thread = std::thread(&NetworkEvents::run, this);
}

// One byte on the pipe's write end wakes the poll, and the write is retried on EINTR. The join
// comes before the close, so the thread never polls a closed descriptor. A `changed` call still
// running is also waited for.
NetworkEvents::~NetworkEvents() {
    if (wakeFds[1] >= 0) {
        const char stop = 1;
        while (::write(wakeFds[1], &stop, 1) < 0 && errno == EINTR) {
        }
    }
    if (thread.joinable()) {
        thread.join();
    }
    for (const int fd : {wakeFds[0], wakeFds[1], eventFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Returns at once when the socket could not be opened. A readable stop pipe ends the loop even
// when events are pending. Each wake reads and drops the messages, because any message counts as a
// change, and `changed` runs on this thread.
void NetworkEvents::run() {
    if (eventFd < 0) {
        return;
    }
    // Each recv takes up to 16 KiB of messages, and their contents are never read.
    char buffer[16384];
    for (;;) {
        pollfd watched[2] = {{wakeFds[0], POLLIN, 0}, {eventFd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[0].revents != 0) {
            return;
        }
        // The whole burst, then one call: an overrun (ENOBUFS) is a change too.
        while (::recv(eventFd, buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS) {
        }
        // One call per burst, however many messages arrived. The callback should return promptly,
        // because events queue on the socket while it runs.
        changed();
    }
}

}  // namespace hostroutes
