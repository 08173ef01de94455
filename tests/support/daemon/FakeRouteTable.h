#pragma once

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HostJournal.h"
#include "KillSwitch.h"

namespace testsupport {

// The kernel's message of an IPv4 default route of the main table (protocol boot, unicast) that
// leaves through `interfaces` (one: its own interface; more: next hops), with `metric`.
DefaultRoute defaultRoute(const std::vector<int>& interfaces, unsigned metric);
// The kernel's message of an IPv6 default route of the main table (protocol boot, unicast) via
// `gateway` on `interface`, with `metric`.
DefaultRoute defaultRoute6(const std::string& gateway, int interface, unsigned metric);

// A routing table of defaults and host routes, with the kernel's path answers given by the test.
// It checks the order the daemon keeps: a default route is removed and a pin added only once
// `journal` holds it. Not thread-safe.
class FakeRouteTable : public RouteTable {
public:
    explicit FakeRouteTable(HostJournal& journal) : journal(journal) {}

    bool defaults(std::vector<DefaultRoute>& routes) override;
    int remove(const std::string& route) override;
    std::string describe(const std::string&) const override { return "a default route"; }
    bool pathTo(const std::string& address, RoutePath& path) override;
    int addPin(const Pin& pin) override;
    int removePin(const Pin& pin) override;
    // A route of `refused` is not added (its outcome and errno); one in the table is Present;
    // any other is added with its interfaces and `expiresIn`.
    hostroutes::Restore restore(const std::string& route, long long expiresIn, int& error) override;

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
    std::map<std::string, RoutePath> paths;   // the way the kernel takes without a pin
    std::map<std::string, RoutePath> pinned;  // host routes in place
    std::map<std::string, Refusal> refused;   // routes the kernel does not take back now
    // "remove", "pin <address> via <gateway>", "restore <route text>", in the order asked.
    std::vector<std::string> operations;
};

}  // namespace testsupport
