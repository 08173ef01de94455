#pragma once

#include <optional>
#include <string>

#include "bridges/NativeRouteManagerAPI.h"
#include "records/Records.h"

namespace testsupport {

// The texts of a NetworkRoute, each absent or present; record() points a record at them.
struct RouteRecord {
    std::optional<std::string> destination, mask, gateway, metric, index, name;

    NetworkRoute record() const {
        NetworkRoute route;
        InitNetworkRoute(&route);
        route.NetworkDestAddress = text(destination);
        route.Mask = text(mask);
        route.GatewayAddress = text(gateway);
        route.Metric = text(metric);
        route.InterfaceIndex = text(index);
        route.InterfaceName = text(name);
        return route;
    }

private:
    static const char* text(const std::optional<std::string>& field) {
        return field ? field->c_str() : nullptr;
    }
};

}  // namespace testsupport
