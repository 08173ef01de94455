#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/HostRoutes.h"

// The host's routing table as the daemon reads and changes it: the kill switch, the restore, the
// route requests of the front end and the routes of a connection all go through this one
// interface, so that their decisions can be tried on a table of the test's own.

// A default route of the main table (either family).
struct DefaultRoute {
    std::string text;             // a route text of HostRoutes.h, every attribute
    std::vector<int> interfaces;  // the interfaces it leaves through: its own or each next hop's
    long long expiresIn = 0;      // the seconds of life the kernel gives it (0: no expiry)
    bool linkDown = false;        // its interface has no carrier
};

// Where the kernel sends packets for one address, or where a pin sends them.
struct RoutePath {
    std::string gateway;     // "" when the address is on the link
    int interfaceIndex = 0;  // 0 when unknown
};

inline bool operator==(const RoutePath& one, const RoutePath& other) {
    return one.gateway == other.gateway && one.interfaceIndex == other.interfaceIndex;
}

// A host route (/32 or /128) that keeps one VPN server reachable while the kill switch holds.
struct Pin {
    std::string address;
    RoutePath path;
};

// An IPv4 route of the main table through an IPv4 gateway, as the front end's requests and
// OpenVPN's reports name routes: a route of several next hops is one of these for each hop through
// an IPv4 gateway. Given to a call, only the fields it names are read.
struct GatewayRoute {
    std::string destination;  // dotted; the table's own is masked by the mask
    std::string mask;         // dotted
    std::string gateway;      // dotted
    int interfaceIndex = 0;
    std::uint32_t metric = 0;
    std::string text;  // the table's route it is (a hop of), a route text for remove()
};

// The host's default route of one family (RouteTable::hostDefault).
struct HostDefault {
    RoutePath path;  // its first way out
    std::uint32_t metric = 0;
    std::string text;
};

// What became of a route OpenVPN reported, at the end of the connection
// (RouteTable::removeTunnelRoutes).
enum class TunnelRouteEnd {
    Removed,         // every route of the table it names, all on the tunnel's device, is gone
    NotOnTheTunnel,  // left: the table has none of it, or one that is not on the tunnel's device
    NotRemoved,      // on the tunnel's device, but a route of it could not be deleted
};

class RouteTable {
public:
    virtual ~RouteTable() = default;
    // Every unicast default route of the main table, both families, split ones too (prefixes
    // of at most hostroutes::kLongestDefaultPrefix bits); false when it cannot be read (then
    // `routes` holds nothing).
    virtual bool defaults(std::vector<DefaultRoute>& routes) = 0;
    // Every unicast route of the main table, both families; false when it cannot be read.
    virtual bool all(std::vector<DefaultRoute>& routes) = 0;
    // The unicast routes of the main table to exactly `destination`/`prefix` (either family);
    // false when it cannot be read.
    virtual bool routesTo(const std::string& destination, int prefix,
                          std::vector<DefaultRoute>& routes) = 0;
    // Deletes exactly that route: 0, or an errno (ESRCH when it is not there).
    virtual int remove(const std::string& route) = 0;
    // The default route for the log and the front end.
    virtual std::string describe(const std::string& route) const = 0;
    // The kernel's path to `address` now (RTM_GETROUTE), and the prefix length of the table's
    // route that gives it (-1 when unknown); false when it has none (an unreachable route).
    virtual bool pathTo(const std::string& address, RoutePath& path, int& prefix) = 0;
    // Adds / deletes exactly a held route of the kill switch (HostRoutes.h): 0, or an errno
    // (EEXIST when it is there already; remove: ESRCH when it is not there).
    virtual int add(const std::string& route) = 0;
    // Whether the network a route text leaves through is still the host's (HostRoutes.h).
    virtual bool hasNetwork(const std::string& route) = 0;
    // Adds / deletes the host route of `pin`: 0, or an errno (EEXIST / ESRCH when it already is
    // / is not there).
    virtual int addPin(const Pin& pin) = 0;
    virtual int removePin(const Pin& pin) = 0;
    // Adds back a default route removed earlier (a route text of HostRoutes.h); `expiresIn` > 0
    // gives it that many seconds of life. How it ended, with the errno in `error` when it was
    // not added.
    virtual hostroutes::Restore restore(const std::string& route, long long expiresIn,
                                        int& error) = 0;
    // Adds the IPv4 route to `route`'s destination/mask (the destination masked) via its gateway
    // with its metric, protocol static, through its interface when it names one (else the
    // interface the kernel reaches the gateway on); one of that destination, mask and metric
    // already there is replaced by it. 0, or an errno.
    virtual int addGatewayRoute(const GatewayRoute& route) = 0;

    // What the daemon asks of the table, answered through the calls above alike for every
    // table.

    // The IPv4 routes through a gateway, from one reading of the table, in its order; false when
    // it cannot be read (then `routes` holds nothing).
    bool gatewayRoutes(std::vector<GatewayRoute>& routes);
    // Whether the table has a route to exactly `destination` (the text as the table gives it)
    // and `mask` via `gateway` ("" for any): 1 yes, 0 no, -1 when it cannot be read.
    int listsRoute(const std::string& destination, const std::string& mask,
                   const std::string& gateway);
    // Adds `route` (addGatewayRoute); true when it is in the table afterwards, also when it was
    // already.
    bool addRoute(const GatewayRoute& route);
    // Removes every route of one reading of the table to `destination` masked by `mask`, with
    // that mask, via `gateway` ("" for any), until a deletion fails; true when they went or no
    // such route is left.
    bool removeRoutesTo(const std::string& destination, const std::string& mask,
                        const std::string& gateway);
    // Adds the IPv4 default route via `gateway` on interface `index` (none when 0) with `metric`
    // back (the form a journal of an earlier version records); true when a default route via
    // `gateway` is in the table afterwards.
    bool putBackDefault(const std::string& gateway, long long index, long long metric);
    // Whether the host routes `address` (IPv4 or IPv6) by a host route (/32, /128) of its own:
    // the main table has one to it, or the route the kernel takes to it is one.
    bool hasHostRoute(const std::string& address);
    // The host's default route of `family` (AF_INET, AF_INET6), the one the kill switch takes
    // the way out by: among the defaults (prefix 0) of that family with a gateway, on a link
    // with carrier and not through the tunnel `tunnelIndex` (0: none), the one of the lowest
    // metric, the first listed of those of one metric. `chosen` is empty when there is none;
    // false when the table cannot be read.
    bool hostDefault(int family, int tunnelIndex, std::optional<HostDefault>& chosen);
    // Removes the `reported` routes (destination, mask, gateway; "" for any) that run through
    // the tunnel, each decided from one reading of the table: a route goes when it is no default
    // route (its mask is not 0.0.0.0) and every route of the table it names (the same masked
    // destination and mask, and the gateway when one is given) is on the tunnel's device
    // `tunnelIndex`, and there is one; then exactly those routes are deleted. What OpenVPN
    // printed is not trusted to name a route of the tunnel: any other reported route is left.
    // What became of each, in order.
    std::vector<TunnelRouteEnd> removeTunnelRoutes(const std::vector<GatewayRoute>& reported,
                                                   int tunnelIndex);
};

// The table of the daemon's network namespace, through rtnetlink (HostRoutes.h).
RouteTable& kernelRouteTable();
