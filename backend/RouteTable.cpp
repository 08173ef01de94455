// The kernel's routing table behind the kill switch's interface.
#include "RouteTable.h"

#include "HostRoutes.h"

namespace {

class KernelRouteTable : public RouteTable {
public:
    bool defaults(std::vector<DefaultRoute>& routes) override {
        routes.clear();
        std::vector<std::string> texts;
        if (!hostroutes::listDefaultRoutes({}, texts)) {
            return false;
        }
        for (const std::string& text : texts) {
            routes.push_back({text, hostroutes::routeInterfaces(text)});
        }
        return true;
    }
    int remove(const std::string& route) override { return hostroutes::deleteRoute(route); }
    std::string describe(const std::string& route) const override {
        return hostroutes::describeRoute(route);
    }
    bool pathTo(const std::string& address, RoutePath& path) override {
        return hostroutes::lookUpPath(address, path.gateway, path.interfaceIndex);
    }
    int addPin(const Pin& pin) override {
        return hostroutes::addHostRoute(pin.address, pin.path.gateway, pin.path.interfaceIndex);
    }
    int removePin(const Pin& pin) override {
        return hostroutes::deleteHostRoute(pin.address, pin.path.gateway, pin.path.interfaceIndex);
    }
};

}  // namespace

RouteTable& kernelRouteTable() {
    static KernelRouteTable table;
    return table;
}
