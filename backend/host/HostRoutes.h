#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The host's routes as the kernel holds them, through rtnetlink in the daemon's network
// namespace: its default routes read whole (both families, the main table, every metric,
// multipath routes with all their next hops), deleted, and added back exactly as they were; the
// kill switch's own routes and the host routes to the servers added and deleted exactly. A route
// travels as text: the hexadecimal bytes of the kernel's route message (its header and the
// attributes that make the route again), so that the journal of host changes keeps every attribute.
// Any thread; no lock; each call blocks on its own netlink socket until the kernel answers (at most
// 2 s).
namespace hostroutes {

// The longest prefix of a route that counts as a default: a unicast route of the main table to
// /0 ... /3 covers at least an eighth of its family's addresses (0.0.0.0/1 + 128.0.0.0/1 of a
// DHCP server, 2000::/3 of a router), so it is held like /0.
const unsigned kLongestDefaultPrefix = 3;

// Whether `text` is a route text: even-length lower-case hexadecimal of at most 512 bytes of a
// unicast default route message (prefix at most kLongestDefaultPrefix) of the main table, IPv4
// or IPv6, with no flag but onlink and only the attributes that make a route again
// (destination, table, metric, gateway, interface, source, next hops, metrics, preference, via,
// realm, nexthop object), each within it.
bool isRouteText(const std::string& text);

// A default route of the table and the seconds the kernel gives it still (0: no expiry; an
// advertised route has one); `linkDown`: the kernel marks its interface without carrier.
struct ListedRoute {
    std::string text;
    long long expiresIn = 0;
    bool linkDown = false;
};

// The default routes of the main table in both families (split ones too), unicast only, those
// that leave only through an interface of `skipped` left out (the tunnel's own). False when a
// table cannot be read (then `routes` holds nothing).
bool listDefaultRoutes(const std::vector<int>& skipped, std::vector<ListedRoute>& routes);
bool listDefaultRoutes(const std::vector<int>& skipped, std::vector<std::string>& routes);

// The unicast routes of the main table to exactly `destination`/`prefix` (either family, the
// destination masked by the prefix); false when the text is no address or the table cannot be
// read.
bool listRoutesTo(const std::string& destination, int prefix, std::vector<ListedRoute>& routes);

// Every unicast route of the main table, both families; false when it cannot be read.
bool listRoutes(std::vector<ListedRoute>& routes);
// The protocol that made a route text (RTPROT_*; -1 for a text that is no route) and its
// destination address as text ("" for none).
int protocolOf(const std::string& route);
std::string destinationTextOf(const std::string& route);

// Deletes exactly that route; 0, or the kernel's errno (ESRCH when it is not there).
int deleteRoute(const std::string& route);

// How adding a remembered route back ended.
enum class Restore {
    Added,        // in the table again (beside another of its metric where the kernel allows)
    Present,      // that same route is there already
    Unreachable,  // its interfaces are up with addresses, yet the kernel refuses its gateway
    Failed,       // not now: an interface is down, gone or without an address, another route
                  // of its metric holds its place, or another error
};
// Adds `route` back; `expiresIn` > 0 gives an IPv6 route that many seconds of life (the kernel's
// own expiry, as an advertisement sets it).
Restore restoreRoute(const std::string& route, long long expiresIn, int& error);
Restore restoreRoute(const std::string& route, int& error);

// Whether the table holds `route`: the same family, destination, table, metric and next hops.
// False also when the table cannot be read.
bool isInTable(const std::string& route);

// The kill switch's own routes ("held routes"): for each of the 16 /4 pieces of each family's
// address space an unreachable route of kBlockMetric, which a longer prefix outranks every
// default (/0 ... /3) the host has or a network brings; and, for a route broader than a piece
// that leaves only through the tunnel, its pieces through the same way out at kPieceMetric, so
// that the tunnel still carries what it carried. Protocol static, main table.
const unsigned kPiecePrefix = 4;
const unsigned kPieceCount = 16;
const std::uint32_t kBlockMetric = 0xfffffff0u;
const std::uint32_t kPieceMetric = kBlockMetric - 1;
// The unreachable route of piece `piece` (0 ... 15) of `family` (AF_INET, AF_INET6); "" for
// anything else.
std::string blockRouteText(int family, unsigned piece);
// The pieces of a route text broader than a piece (its prefix shorter than kPiecePrefix), each
// leaving as it leaves (gateway, interface, next hops); none for another route.
std::vector<std::string> piecesOf(const std::string& route);
// Whether `text` is a held route: hexadecimal of a route message of the main table, IPv4 or
// IPv6, prefix kPiecePrefix, protocol static, either unreachable at kBlockMetric with no way
// out, or unicast at kPieceMetric through an interface; only the attributes that make it.
bool isHeldRouteText(const std::string& text);
// Adds exactly `route` (a held route): 0, or the kernel's errno (EEXIST when it is there).
int addRoute(const std::string& route);

// The prefix length and metric of a route text (-1 / 0 for a text that is no route).
int prefixOf(const std::string& route);
std::uint32_t metricOf(const std::string& route);
// Whether the network a route leaves through is still the host's: each of its interfaces still
// holds an address of the route's family (up or down), and the route's preferred source (when it
// names one) is still an address of the host.
bool hasNetwork(const std::string& route);

// Whether the two routes are of one family and leave through a common interface.
bool shareInterface(const std::string& route, const std::string& other);

// The route's address family (AF_INET, AF_INET6); 0 for a text that is no route.
int familyOf(const std::string& route);

// The route for the daemon log: "the default route via 10.0.0.1 dev eth0 metric 100 proto 16";
// a split one names its destination: "the route 0.0.0.0/1 via ...".
std::string describeRoute(const std::string& route);

// The interfaces a route text leaves through: its own, or each next hop's.
std::vector<int> routeInterfaces(const std::string& route);
// The first way out of a route text (any route, not only a default): its gateway ("" for none)
// and first interface; false when the text is no route or names no interface.
bool firstHop(const std::string& route, std::string& gateway, int& interfaceIndex);

// One way out of a route: its gateway ("" for none) and interface (0 for none).
struct Hop {
    std::string gateway;
    int interfaceIndex = 0;
};
// Each way out of a route text (any route of either family): the route's own, or each of its
// next hops' in order; none for a text that is no route.
std::vector<Hop> hopsOfRoute(const std::string& route);

// Adds the IPv4 route to `destination`/`prefix` (the destination masked by the prefix) via
// `gateway` with `metric` (unicast, protocol static, main table), through `interfaceIndex` when
// it is not 0, else through the interface the kernel reaches the gateway on. A route of that
// destination and metric already there is replaced by it, as the network library's add did, so
// that adding the same route again succeeds. 0, or the kernel's errno (EINVAL for a text that is
// no IPv4 address or a prefix beyond 32).
int addGatewayRoute(const std::string& destination, int prefix, const std::string& gateway,
                    int interfaceIndex, std::uint32_t metric);

// The kernel's route for `address` now (RTM_GETROUTE): its gateway ("" on the link) and
// interface; false when there is none (also when an unreachable route holds it) or the text is
// no address. `prefix`: the prefix length of the table's route that matched.
bool lookUpPath(const std::string& address, std::string& gateway, int& interfaceIndex, int& prefix);
// Whether the table that routes `address` does so by a host route (/32, /128) of its own.
bool hasHostRoute(const std::string& address);
// Adds / deletes the host route (/32 or /128) to `address` via `gateway` on `interfaceIndex`
// (protocol static) in the main table: 0 or the kernel's errno (EEXIST, ESRCH).
int addHostRoute(const std::string& address, const std::string& gateway, int interfaceIndex);
int deleteHostRoute(const std::string& address, const std::string& gateway, int interfaceIndex);

// Calls `changed` on a thread of its own after each burst of route, address or link events of
// the daemon's network namespace, until stopped. `changed` runs on that thread only.
class NetworkEvents {
public:
    explicit NetworkEvents(std::function<void()> changed);
    // Stops and joins the thread; never from within `changed`.
    ~NetworkEvents();
    NetworkEvents(const NetworkEvents&) = delete;
    NetworkEvents& operator=(const NetworkEvents&) = delete;

private:
    void run();

    std::function<void()> changed;
    int wakeFds[2] = {-1, -1};
    int eventFd = -1;
    std::thread thread;
};

}  // namespace hostroutes
