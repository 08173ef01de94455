#pragma once

#include <cerrno>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/HostJournal.h"
#include "host/KillSwitch.h"

namespace testsupport {

inline void PrintTo(const RoutePath& path, std::ostream* out) {
    *out << (path.gateway.empty() ? "on the link" : "via " + path.gateway) << " on "
         << path.interfaceIndex;
}

// The kernel's message of an IPv4 default route of the main table (protocol boot, unicast) that
// leaves through `interfaces` (one: its own interface; more: next hops), with `metric`.
DefaultRoute defaultRoute(const std::vector<int>& interfaces, unsigned metric);
// The same through `gateway` (IPv4) on one interface.
DefaultRoute defaultRoute(const std::vector<int>& interfaces, unsigned metric,
                          const std::string& gateway);
// A route of the main table (protocol boot, unicast) to `destination`/`prefix` (either family)
// on `interface` with `metric`, without a gateway.
DefaultRoute splitRoute(const std::string& destination, unsigned prefix, int interface,
                        unsigned metric);
// The same through `gateway` (IPv4).
DefaultRoute splitRoute(const std::string& destination, unsigned prefix, int interface,
                        unsigned metric, const std::string& gateway);
// The kernel's message of an IPv6 default route of the main table (protocol boot, unicast) via
// `gateway` on `interface`, with `metric`.
DefaultRoute defaultRoute6(const std::string& gateway, int interface, unsigned metric);

// A routing table of defaults, host routes and the kill switch's held routes, with the kernel's
// path answers given by the test. It checks the order the daemon keeps: a pin or a held route is
// added only once `journal` holds it. Not thread-safe.
class FakeRouteTable : public RouteTable {
public:
    explicit FakeRouteTable(HostJournal& journal) : journal(journal) {}

    bool defaults(std::vector<DefaultRoute>& routes) override;
    // The defaults, then `others`.
    bool all(std::vector<DefaultRoute>& routes) override;
    // The routes of `others` to that destination and prefix.
    bool routesTo(const std::string& destination, int prefix,
                  std::vector<DefaultRoute>& routes) override;
    // A default route, a held route or one of `others`, exactly.
    int remove(const std::string& route) override;
    std::string describe(const std::string&) const override { return "a default route"; }
    // A pin in place is the path (its prefix the address's whole length); else `paths`, with
    // the prefix of `prefixes` (0 when none is given); else none.
    bool pathTo(const std::string& address, RoutePath& path, int& prefix) override;
    int add(const std::string& route) override;
    // The route's interfaces are none of `gone`.
    bool hasNetwork(const std::string& route) override;
    int addPin(const Pin& pin) override;
    int removePin(const Pin& pin) override;
    // A route of `refused` is not added (its outcome and errno); one in the table is Present;
    // any other is added with its interfaces and `expiresIn`.
    hostroutes::Restore restore(const std::string& route, long long expiresIn, int& error) override;
    // Through its interface, else the one `links` reaches its gateway on (ENETUNREACH when none
    // does): a default (prefix up to hostroutes::kLongestDefaultPrefix) into the defaults, any
    // other into `others`, in place of one of the same destination, prefix and metric; EINVAL
    // for a text that is no IPv4 address or mask.
    int addGatewayRoute(const GatewayRoute& route) override;

    // The interfaces of each default route, in the table's order.
    std::vector<std::set<int>> interfacesLeft() const;

    struct Refusal {
        hostroutes::Restore outcome = hostroutes::Restore::Failed;
        int error = EEXIST;
    };

    HostJournal& journal;
    HostChange change;
    bool readable = true;
    std::vector<DefaultRoute> table;
    std::map<std::string, RoutePath> paths;  // the way the kernel takes without a pin
    std::map<std::string, int> prefixes;     // the prefix of the route that gives that way
    std::vector<std::string> held;           // the held routes in the table, in order added
    // Routes other than defaults, with their destination text.
    std::vector<std::pair<std::string, DefaultRoute>> others;
    std::set<int> gone;                       // interfaces whose network has gone
    std::map<std::string, RoutePath> pinned;  // host routes in place
    std::map<std::string, Refusal> refused;   // routes the kernel does not take back now
    std::map<std::string, int> links;         // the interface each gateway is reached on
    // "remove", "pin <address> via <gateway>", "unpin <address> via <gateway>", "add <route
    // text>", "restore <route text>", "route <destination>/<prefix> via <gateway>", in the order
    // asked.
    std::vector<std::string> operations;
};

}  // namespace testsupport
