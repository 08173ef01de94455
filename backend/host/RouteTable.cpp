// The kernel's routing table behind the daemon's one interface to it, and the daemon's questions
// to a table, the same for every table.
#include "host/RouteTable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "host/HostRoutes.h"

namespace {

// The value (host order) of a dotted IPv4 address text; false when the text is none.
bool ipv4Value(const std::string& text, std::uint32_t& value) {
    in_addr address;
    if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return false;
    }
    value = ntohl(address.s_addr);
    return true;
}

std::string dotted(std::uint32_t value) {
    in_addr address;
    address.s_addr = htonl(value);
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

// Prefix 0 is answered apart because shifting a 32-bit value by 32 is undefined; otherwise 24
// gives 0xffffffff << 8 = 0xffffff00. Callers pass at most 32.
std::uint32_t maskValue(int prefix) { return prefix <= 0 ? 0 : 0xffffffffu << (32 - prefix); }

// The prefix length of a dotted mask; -1 when the text is no mask (its ones not all leading).
int prefixOfMask(const std::string& mask) {
    std::uint32_t value = 0;
    if (!ipv4Value(mask, value)) {
        return -1;
    }
    int prefix = 0;
    while (prefix < 32 && (value & (0x80000000u >> prefix)) != 0) {
        ++prefix;
    }
    return value == maskValue(prefix) ? prefix : -1;
}

// An IPv4 route by its network, mask and gateway, read from texts: what a request or a report
// names.
struct Named {
    bool valid = false;
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    bool withGateway = false;
    std::uint32_t gateway = 0;
};

Named named(const std::string& destination, const std::string& mask, const std::string& gateway) {
    Named route;
    std::uint32_t address = 0;
    route.withGateway = !gateway.empty();
    route.valid = ipv4Value(destination, address) && ipv4Value(mask, route.mask) &&
                  (!route.withGateway || ipv4Value(gateway, route.gateway));
    route.network = address & route.mask;
    return route;
}

// Whether the table's `entry` is a route `route` names: the same masked destination and mask,
// and the same gateway when one is named.
bool names(const Named& route, const GatewayRoute& entry) {
    std::uint32_t destination = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;
    return route.valid && ipv4Value(entry.destination, destination) &&
           ipv4Value(entry.mask, mask) && mask == route.mask &&
           (destination & mask) == route.network &&
           (!route.withGateway || (ipv4Value(entry.gateway, gateway) && gateway == route.gateway));
}

// Each call hands over to the rtnetlink helpers of HostRoutes.h. The three listings clear `routes`
// first, so a failed reading leaves it empty, and they give each listed route the interfaces read
// from its text.
class KernelRouteTable : public RouteTable {
public:
    bool defaults(std::vector<DefaultRoute>& routes) override {
        routes.clear();
        std::vector<hostroutes::ListedRoute> listed;
        if (!hostroutes::listDefaultRoutes({}, listed)) {
            return false;
        }
        for (const hostroutes::ListedRoute& route : listed) {
            routes.push_back({route.text, hostroutes::routeInterfaces(route.text), route.expiresIn,
                              route.linkDown});
        }
        return true;
    }
    bool all(std::vector<DefaultRoute>& routes) override {
        routes.clear();
        std::vector<hostroutes::ListedRoute> listed;
        if (!hostroutes::listRoutes(listed)) {
            return false;
        }
        for (const hostroutes::ListedRoute& route : listed) {
            routes.push_back({route.text, hostroutes::routeInterfaces(route.text), route.expiresIn,
                              route.linkDown});
        }
        return true;
    }
    bool routesTo(const std::string& destination, int prefix,
                  std::vector<DefaultRoute>& routes) override {
        routes.clear();
        std::vector<hostroutes::ListedRoute> listed;
        if (!hostroutes::listRoutesTo(destination, prefix, listed)) {
            return false;
        }
        for (const hostroutes::ListedRoute& route : listed) {
            routes.push_back({route.text, hostroutes::routeInterfaces(route.text), route.expiresIn,
                              route.linkDown});
        }
        return true;
    }
    int remove(const std::string& route) override { return hostroutes::deleteRoute(route); }
    std::string describe(const std::string& route) const override {
        return hostroutes::describeRoute(route);
    }
    bool pathTo(const std::string& address, RoutePath& path, int& prefix) override {
        return hostroutes::lookUpPath(address, path.gateway, path.interfaceIndex, prefix);
    }
    int add(const std::string& route) override { return hostroutes::addRoute(route); }
    bool hasNetwork(const std::string& route) override { return hostroutes::hasNetwork(route); }
    int addPin(const Pin& pin) override {
        return hostroutes::addHostRoute(pin.address, pin.path.gateway, pin.path.interfaceIndex);
    }
    int removePin(const Pin& pin) override {
        return hostroutes::deleteHostRoute(pin.address, pin.path.gateway, pin.path.interfaceIndex);
    }
    hostroutes::Restore restore(const std::string& route, long long expiresIn,
                                int& error) override {
        return hostroutes::restoreRoute(route, expiresIn, error);
    }
    int addGatewayRoute(const GatewayRoute& route) override {
        // The dotted mask becomes a prefix for the kernel call; an unreadable or non-contiguous
        // mask is refused with EINVAL before the kernel is asked.
        const int prefix = prefixOfMask(route.mask);
        if (prefix < 0) {
            return EINVAL;
        }
        return hostroutes::addGatewayRoute(route.destination, prefix, route.gateway,
                                           route.interfaceIndex, route.metric);
    }
};

}  // namespace

RouteTable& kernelRouteTable() {
    // A function-local static: it is built once on first use, its construction is thread-safe
    // since C++11, and every call returns the same object.
    static KernelRouteTable table;
    return table;
}

bool RouteTable::gatewayRoutes(std::vector<GatewayRoute>& routes) {
    routes.clear();
    std::vector<DefaultRoute> listed;
    // All of the table's routes come from this one call, so every entry below belongs to the same
    // reading.
    if (!all(listed)) {
        return false;
    }
    for (const DefaultRoute& route : listed) {
        const std::string destination = hostroutes::destinationTextOf(route.text);
        const int prefix = hostroutes::prefixOf(route.text);
        std::uint32_t value = 0;
        // Prefixes outside 0..32 are skipped along with IPv6 routes, which keeps maskValue's shift
        // in range.
        if (prefix < 0 || prefix > 32 || !ipv4Value(destination, value)) {
            continue;  // an IPv6 route
        }
        for (const hostroutes::Hop& hop : hostroutes::hopsOfRoute(route.text)) {
            std::uint32_t gateway = 0;
            if (ipv4Value(hop.gateway, gateway)) {
                routes.push_back({destination, dotted(maskValue(prefix)), hop.gateway,
                                  hop.interfaceIndex, hostroutes::metricOf(route.text),
                                  route.text});
            }
        }
    }
    return true;
}

int RouteTable::listsRoute(const std::string& destination, const std::string& mask,
                           const std::string& gateway) {
    std::vector<GatewayRoute> routes;
    if (!gatewayRoutes(routes)) {
        return -1;
    }
    return std::any_of(routes.begin(), routes.end(),
                       [&](const GatewayRoute& route) {
                           return route.destination == destination && route.mask == mask &&
                                  (gateway.empty() || route.gateway == gateway);
                       })
               ? 1
               : 0;
}

bool RouteTable::addRoute(const GatewayRoute& route) {
    // Any failure of the add, EEXIST or another errno, is followed by a fresh reading of the
    // table; a failed reading (-1) counts as the route not being there.
    return addGatewayRoute(route) == 0 ||
           listsRoute(route.destination, route.mask, route.gateway) == 1;
}

bool RouteTable::removeRoutesTo(const std::string& destination, const std::string& mask,
                                const std::string& gateway) {
    const Named route = named(destination, mask, gateway);
    std::vector<GatewayRoute> routes;
    // removed starts false when the name does not read or the table cannot be read, and the loop
    // then stops at once. A table with no matching route leaves it true.
    bool removed = route.valid && gatewayRoutes(routes);
    std::vector<std::string> deleted;
    for (const GatewayRoute& entry : routes) {
        if (!removed) {
            break;
        }
        // The hops of one route go with it.
        if (!names(route, entry) ||
            std::find(deleted.begin(), deleted.end(), entry.text) != deleted.end()) {
            continue;
        }
        // A single deletion takes a route with all of its hops, so its text is remembered;
        // deleting one of its other hops again would only fail with ESRCH.
        deleted.push_back(entry.text);
        // A failed deletion ends the loop at the next entry's check, so the routes after it are
        // not tried.
        removed = remove(entry.text) == 0;
    }
    if (removed) {
        return true;
    }
    // Gone also when a deletion failed because it went another way (with its interface).
    return route.valid && gatewayRoutes(routes) &&
           std::none_of(routes.begin(), routes.end(),
                        [&](const GatewayRoute& entry) { return names(route, entry); });
}

bool RouteTable::putBackDefault(const std::string& gateway, long long index, long long metric) {
    GatewayRoute route;
    route.destination = "0.0.0.0";
    route.mask = "0.0.0.0";
    route.gateway = gateway;
    // An index outside 1..INT_MAX becomes 0, which leaves the choice of interface to the kernel's
    // route to the gateway.
    route.interfaceIndex = index > 0 && index <= INT_MAX ? static_cast<int>(index) : 0;
    route.metric = static_cast<std::uint32_t>(metric);
    return addRoute(route);
}

bool RouteTable::hasHostRoute(const std::string& address) {
    unsigned char bytes[sizeof(in6_addr)];
    if (address.find('\0') != std::string::npos) {
        return false;
    }
    // The family is whichever inet_pton accepts, IPv4 first. `bytes` is sized for an IPv6 address
    // so it holds either, and the host prefix is 32 or 128 to match.
    const int hostPrefix = ::inet_pton(AF_INET, address.c_str(), bytes) == 1    ? 32
                           : ::inet_pton(AF_INET6, address.c_str(), bytes) == 1 ? 128
                                                                                : -1;
    if (hostPrefix < 0) {
        return false;
    }
    std::vector<DefaultRoute> own;
    // A table that cannot be read, or that has no route to exactly this address, falls through to
    // the kernel's own look-up.
    if (routesTo(address, hostPrefix, own) && !own.empty()) {
        return true;
    }
    RoutePath path;
    int prefix = -1;
    return pathTo(address, path, prefix) && prefix == hostPrefix;
}

bool RouteTable::hostDefault(int family, int tunnelIndex, std::optional<HostDefault>& chosen) {
    // Reset first, so a false answer and an empty table both leave `chosen` empty.
    chosen.reset();
    std::vector<DefaultRoute> found;
    if (!defaults(found)) {
        return false;
    }
    for (const DefaultRoute& route : found) {
        RoutePath way;
        // With tunnelIndex 0 nothing is excluded. Otherwise a route goes through the tunnel when
        // any interface it leaves through is the tunnel's.
        const bool throughTheTunnel =
            tunnelIndex != 0 && std::find(route.interfaces.begin(), route.interfaces.end(),
                                          tunnelIndex) != route.interfaces.end();
        if (route.linkDown || throughTheTunnel || hostroutes::prefixOf(route.text) != 0 ||
            hostroutes::familyOf(route.text) != family ||
            !hostroutes::firstHop(route.text, way.gateway, way.interfaceIndex) ||
            way.gateway.empty()) {
            continue;
        }
        const std::uint32_t metric = hostroutes::metricOf(route.text);
        // The strict comparison keeps the first listed of equal metrics: for metrics 600, 100, 100
        // the second route is chosen.
        if (!chosen || metric < chosen->metric) {
            chosen = HostDefault{way, metric, route.text};
        }
    }
    return true;
}

std::vector<TunnelRouteEnd> RouteTable::removeTunnelRoutes(
    const std::vector<GatewayRoute>& reported, int tunnelIndex) {
    std::vector<GatewayRoute> routes;
    // When the reading fails, `routes` is empty, no report matches anything, and each report ends
    // NotOnTheTunnel.
    gatewayRoutes(routes);  // unread: none of them is known to be on the tunnel
    std::vector<std::string> deleted;
    std::vector<TunnelRouteEnd> ends;
    for (const GatewayRoute& report : reported) {
        const Named route = named(report.destination, report.mask, report.gateway);
        // A report is weighed only for a positive tunnel index, a readable name and a non-default
        // mask. The scan then stops at the first matching entry off the tunnel, so a single such
        // entry leaves the whole report in place.
        bool onTunnel = tunnelIndex > 0 && route.valid && route.mask != 0;
        std::vector<std::string> matching;
        for (const GatewayRoute& entry : routes) {
            if (!onTunnel) {
                break;
            }
            if (names(route, entry)) {
                onTunnel = entry.interfaceIndex == tunnelIndex;
                if (std::find(matching.begin(), matching.end(), entry.text) == matching.end()) {
                    matching.push_back(entry.text);
                }
            }
        }
        // A report that names nothing in the table is left as well, so NotOnTheTunnel covers both
        // cases.
        if (!onTunnel || matching.empty()) {
            ends.push_back(TunnelRouteEnd::NotOnTheTunnel);
            continue;
        }
        TunnelRouteEnd end = TunnelRouteEnd::Removed;
        for (const std::string& text : matching) {
            // deleted is shared across reports, so a route named by two reports is deleted once,
            // and the second report still ends Removed.
            if (std::find(deleted.begin(), deleted.end(), text) != deleted.end()) {
                continue;  // reported twice
            }
            deleted.push_back(text);
            // One failed deletion marks the report NotRemoved, but its remaining routes are still
            // tried.
            if (remove(text) != 0) {
                end = TunnelRouteEnd::NotRemoved;
            }
        }
        ends.push_back(end);
    }
    return ends;
}
