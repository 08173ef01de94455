#pragma once

#include <string>
#include <vector>

#include "management/UnixRouteManager.h"

namespace testsupport {

// The POSIX level on its own, with the routing operations it leaves open answered trivially:
// reaches the UnixRouteManager versions that the concrete manager replaces.
class PosixOnlyManager : public UnixRouteManager {
public:
    long DhcpToStatic(std::wstring) override { return -1; }
    long StaticToDhcp(std::wstring) override { return -1; }
    long DefaultGateways(std::vector<GateWayInfo>&) override { return -1; }
    long SetDefaultGateway(std::string, std::string, int, int) override { return -1; }
    long RemoveDefaultGateway() override { return -1; }
    long SetDefaultGatewayForAddress(std::string, std::string, std::string) override { return -1; }
    long RemoveDefaultGatewayForAddress(std::string, std::string) override { return -1; }
    long SetRoute(std::string, std::string, std::string, int, int) override { return -1; }
    long SetRoute(std::string, std::string, std::string, int, std::string) override { return -1; }
    long RemoveRoute(std::string, std::string) override { return -1; }
    long RemoveRoute(std::string, std::string, std::string) override { return -1; }
};

}  // namespace testsupport
