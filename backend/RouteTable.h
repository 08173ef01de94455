#pragma once

#include <string>
#include <vector>

#include "HostRoutes.h"

// The part of the host's routing table that the kill switch and the restore read and change,
// behind an interface so that their decisions can be tried on a table of the test's own.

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
};

// The table of the daemon's network namespace, through rtnetlink (HostRoutes.h).
RouteTable& kernelRouteTable();
