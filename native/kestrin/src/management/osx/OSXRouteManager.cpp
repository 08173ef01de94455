#include "management/osx/OSXRouteManager.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

#include "bsdnet/Address.h"
#include "bsdnet/Route.h"
#include "management/RoutingDump.h"
#include "management/TextConversions.h"

long OSXRouteManager::DefaultGateways(std::vector<GateWayInfo>& gateways) {
    const int mib[6] = {bsdnet::CTL_NET, bsdnet::PF_ROUTE, 0, 0, bsdnet::NET_RT_DUMP2, 0};
    const RoutingDump dump(mib);
    if (dump.outcome() != RoutingDump::Read) {
        return -1;
    }
    dump.forEachMessage([&](const char* message, std::size_t) {
        GateWayInfo info;
        std::memset(&info, 0, sizeof info);
        if (np_rtentry(reinterpret_cast<const bsdnet::rt_msghdr2*>(message), info) == 0) {
            gateways.push_back(info);
        }
    });
    return 0;
}

void OSXRouteManager::get_rtaddrs(int addresses, const bsdnet::sockaddr* first,
                                  const bsdnet::sockaddr* table[8]) {
    RoutingDump::splitAddresses(addresses, first, table);
}

long OSXRouteManager::np_rtentry(const bsdnet::rt_msghdr2* message, GateWayInfo& info) {
    copyAtoW(info.NextHop, "0.0.0.0");
    copyAtoW(info.Mask, "0.0.0.0");
    copyAtoW(info.NetworkDestination, "0.0.0.0");

    if ((message->rtm_flags & bsdnet::RTF_WASCLONED) &&
        (message->rtm_parentflags & bsdnet::RTF_PRCLONING)) {
        return -1;
    }
    const bsdnet::sockaddr* first = reinterpret_cast<const bsdnet::sockaddr*>(message + 1);
    if (first->sa_family != bsdnet::BSD_AF_INET) {
        return -1;
    }
    const bsdnet::sockaddr* addresses[bsdnet::RTAX_MAX];
    get_rtaddrs(message->rtm_addrs, first, addresses);

    // Zero-filled copies, so that bytes a trimmed address leaves out read as 0.
    alignas(8) unsigned char gateway[256] = {};
    alignas(8) unsigned char netmask[256] = {};
    alignas(8) unsigned char destination[256] = {};
    const struct {
        int bit;
        int slot;
        unsigned char* copy;
    } wanted[] = {{bsdnet::RTA_GATEWAY, 1, gateway},
                  {bsdnet::RTA_NETMASK, 2, netmask},
                  {bsdnet::RTA_DST, 0, destination}};
    for (const auto& address : wanted) {
        if ((message->rtm_addrs & address.bit) && addresses[address.slot] != nullptr) {
            std::memcpy(address.copy, addresses[address.slot], addresses[address.slot]->sa_len);
        }
    }

    const auto* gatewayAddress = reinterpret_cast<const bsdnet::sockaddr*>(gateway);
    if (gatewayAddress->sa_family != bsdnet::BSD_AF_INET) {
        return -1;
    }
    const auto* mask = reinterpret_cast<const bsdnet::sockaddr_in*>(netmask);
    copyAtoW(info.NextHop, ipAddrToString(bsdnet::toSystemAddress(gatewayAddress).get()));
    copyAtoW(info.Mask, ::inet_ntoa(mask->sin_addr));
    copyAtoW(
        info.NetworkDestination,
        ipAddrToString(
            bsdnet::toSystemAddress(reinterpret_cast<const bsdnet::sockaddr*>(destination)).get()));
    info.Metric1 = static_cast<int>(message->rtm_rmx.rmx_hopcount);
    info.InterfaceIndex = message->rtm_index;
    char name[IF_NAMESIZE] = {};
    copyAtoW(info.InterfaceName, ::if_indextoname(message->rtm_index, name) ? name : "");
    return 0;
}

long OSXRouteManager::RemoveDNS(std::vector<std::wstring>) { return -1; }

// The system network preferences, the interface state mirror and the route writes are not part
// of this build yet: these operations fail (or report no DHCP servers) without touching anything.
bool OSXRouteManager::isDHCPConfiguredDNS(AdapterEntity&) { return false; }
long OSXRouteManager::SetDNSForAdapter(std::wstring, std::vector<std::wstring>) { return -1; }
long OSXRouteManager::RemoveDNSForAdapter(std::wstring) { return -1; }
long OSXRouteManager::DhcpToStatic(std::wstring) { return -1; }
long OSXRouteManager::StaticToDhcp(std::wstring) { return -1; }
long OSXRouteManager::SetDefaultGateway(std::string, std::string, int, int) { return -1; }
long OSXRouteManager::RemoveDefaultGateway() { return -1; }
long OSXRouteManager::SetDefaultGatewayForAddress(std::string, std::string, std::string) {
    return -1;
}
long OSXRouteManager::RemoveDefaultGatewayForAddress(std::string, std::string) { return -1; }
long OSXRouteManager::SetRoute(std::string, std::string, std::string, int, int) { return -1; }
long OSXRouteManager::SetRoute(std::string, std::string, std::string, int, std::string) {
    return -1;
}
long OSXRouteManager::RemoveRoute(std::string, std::string) { return -1; }
long OSXRouteManager::RemoveRoute(std::string, std::string, std::string) { return -1; }
long OSXRouteManager::SetIPv6Resolve(std::wstring) { return -1; }
long OSXRouteManager::RemoveIPv6Resolve(std::wstring) { return -1; }
