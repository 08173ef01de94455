#pragma once

#include <string>
#include <vector>

#include "management/UnixRouteManager.h"

namespace bsdnet {
struct sockaddr;
struct rt_msghdr2;
}  // namespace bsdnet

// The concrete route manager: the routing table and the system network preferences.
// Threading: as RouteManager.
class OSXRouteManager : public UnixRouteManager {
public:
    OSXRouteManager() {}
    ~OSXRouteManager() override {}

    long SetDNSForAdapter(std::wstring adapterName, std::vector<std::wstring> servers) override;
    long RemoveDNSForAdapter(std::wstring adapterName) override;
    // Editing the resolver file is the POSIX level's; this manager never removes its lines.
    long RemoveDNS(std::vector<std::wstring> servers) override;
    long DhcpToStatic(std::wstring adapterName) override;
    long StaticToDhcp(std::wstring adapterName) override;
    // Appends, in dump order, one entry per IPv4 route whose gateway is an IPv4 address (not only
    // default routes); the vector is not cleared first. 0, or -1 when the table cannot be read
    // (the vector then keeps what it had). Blocks while the table is read.
    long DefaultGateways(std::vector<GateWayInfo>& gateways) override;
    long SetDefaultGateway(std::string gateway, std::string mask, int metric,
                           int interfaceIndex) override;
    long RemoveDefaultGateway() override;
    long SetDefaultGatewayForAddress(std::string destination, std::string mask,
                                     std::string gateway) override;
    long RemoveDefaultGatewayForAddress(std::string destination, std::string mask) override;
    long SetRoute(std::string destination, std::string mask, std::string gateway, int metric,
                  int interfaceIndex) override;
    long SetRoute(std::string destination, std::string mask, std::string gateway, int metric,
                  std::string interfaceName) override;
    long RemoveRoute(std::string destination, std::string mask) override;
    long RemoveRoute(std::string destination, std::string mask, std::string gateway) override;
    long SetIPv6Resolve(std::wstring interfaceName) override;
    long RemoveIPv6Resolve(std::wstring interfaceName) override;
    bool isDHCPConfiguredDNS(AdapterEntity& entity) override;

    // Points table[i] at the socket address for bit i of `addresses`, walking from `first`.
    static void get_rtaddrs(int addresses, const bsdnet::sockaddr* first,
                            const bsdnet::sockaddr* table[8]);
    // 0 with `info` filled when the dump record is an IPv4 route through an IPv4 gateway that is
    // not a cloned route; -1 when it is skipped.
    long np_rtentry(const bsdnet::rt_msghdr2* message, GateWayInfo& info);
};
