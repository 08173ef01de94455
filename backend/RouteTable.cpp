// The kernel's routing table behind the interface of the kill switch and the restore.
#include "RouteTable.h"

#include "HostRoutes.h"

namespace {

// Keeps no state; every call goes straight to hostroutes, so results show the table as it is at
// the time of the call.
class KernelRouteTable : public RouteTable {
public:
    bool defaults(std::vector<DefaultRoute>& routes) override {
        // Cleared first, so routes holds nothing when the listing fails.
        routes.clear();
        std::vector<hostroutes::ListedRoute> listed;
        if (!hostroutes::listDefaultRoutes({}, listed)) {
            return false;
        }
        for (const hostroutes::ListedRoute& route : listed) {
            // Each entry's interfaces are derived from its own route text by routeInterfaces.
            routes.push_back({route.text, hostroutes::routeInterfaces(route.text), route.expiresIn,
                              route.linkDown});
        }
        return true;
    }
    bool routesTo(const std::string& destination, int prefix,
                  std::vector<DefaultRoute>& routes) override {
        // Cleared first here as well, so a failed listing leaves routes empty.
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
    // Only the gateway and interface index of path are filled; prefix comes straight from
    // hostroutes.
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
};

}  // namespace

RouteTable& kernelRouteTable() {
    // A function-local static, built on the first call and shared by every caller; C++11 makes
    // that first construction thread-safe.
    static KernelRouteTable table;
    return table;
}
