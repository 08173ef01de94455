#include "management/osx/OSXRouteManager.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <unordered_map>

#include "bsdnet/Address.h"
#include "bsdnet/Route.h"
#include "bsdnet/RouteSocket.h"
#include "management/RoutingDump.h"
#include "management/osx/StaticRoute.h"
#include "records/LibraryBlock.h"
#include "records/TextConversions.h"

namespace {

// The address of a dotted IPv4 text in network byte order; false for any other text.
bool readAddress(const std::string& text, unsigned int& address) {
    in_addr parsed;
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return false;
    }
    address = parsed.s_addr;
    return true;
}

// Releases the DNS blocks of an interface list when it goes.
struct DnsBlocksOf {
    std::vector<AdapterEntity>& list;
    ~DnsBlocksOf() { releaseDnsBlocks(list); }
};

// Interface names by index, each looked up once: a lookup costs a socket of its own.
class InterfaceNames {
public:
    // The name of the interface with `index`, "" when there is none.
    const std::string& of(unsigned index) {
        auto found = names.find(index);
        if (found == names.end()) {
            char name[IF_NAMESIZE] = {};
            found = names.emplace(index, ::if_indextoname(index, name) ? name : "").first;
        }
        return found->second;
    }

private:
    std::unordered_map<unsigned, std::string> names;
};

// np_rtentry, with the interface names of one listing; the message's addresses end `length`
// bytes after its start.
long readRouteEntry(const bsdnet::rt_msghdr2* message, std::size_t length, GateWayInfo& info,
                    InterfaceNames& names) {
    copyAtoW(info.NextHop, "0.0.0.0");
    copyAtoW(info.Mask, "0.0.0.0");
    copyAtoW(info.NetworkDestination, "0.0.0.0");

    if ((message->rtm_flags & bsdnet::RTF_WASCLONED) &&
        (message->rtm_parentflags & bsdnet::RTF_PRCLONING)) {
        return -1;
    }
    const bsdnet::sockaddr* first = reinterpret_cast<const bsdnet::sockaddr*>(message + 1);
    const char* end = reinterpret_cast<const char*>(message) + length;
    if (length < sizeof *message + 2 || first->sa_family != bsdnet::BSD_AF_INET) {
        return -1;
    }
    const bsdnet::sockaddr* addresses[bsdnet::RTAX_MAX];
    RoutingDump::splitAddresses(message->rtm_addrs, first, end, addresses);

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
    copyAtoW(info.InterfaceName, names.of(message->rtm_index));
    return 0;
}

}  // namespace

long OSXRouteManager::DefaultGateways(std::vector<GateWayInfo>& gateways) {
    const int mib[6] = {bsdnet::CTL_NET, bsdnet::PF_ROUTE, 0, 0, bsdnet::NET_RT_DUMP2, 0};
    return readGateways(RoutingDump(mib), gateways);
}

long OSXRouteManager::readGateways(const RoutingDump& dump, std::vector<GateWayInfo>& gateways) {
    if (dump.outcome() != RoutingDump::Read) {
        return -1;
    }
    // Records are 8 KB each: room for all at once spares copying them on every growth.
    std::size_t messages = 0;
    dump.forEachMessage([&messages](const char*, std::size_t) { ++messages; });
    gateways.reserve(gateways.size() + messages);
    InterfaceNames names;
    dump.forEachMessage([&](const char* message, std::size_t length) {
        // Filled in place (value-initialised: all zero) and dropped again when skipped.
        gateways.emplace_back();
        if (readRouteEntry(reinterpret_cast<const bsdnet::rt_msghdr2*>(message), length,
                           gateways.back(), names) != 0) {
            gateways.pop_back();
        }
    });
    return 0;
}

void OSXRouteManager::get_rtaddrs(int addresses, const bsdnet::sockaddr* first,
                                  const bsdnet::sockaddr* table[8]) {
    RoutingDump::splitAddresses(addresses, first, table);
}

long OSXRouteManager::np_rtentry(const bsdnet::rt_msghdr2* message, GateWayInfo& info) {
    InterfaceNames names;
    return readRouteEntry(message, message->rtm_msglen, info, names);
}

long OSXRouteManager::RemoveDNS(std::vector<std::wstring>) { return -1; }

void OSXRouteManager::setAddrIn(bsdnet::sockaddr_in* address, unsigned int value, int family) {
    address->sin_len = sizeof(bsdnet::sockaddr_in);
    address->sin_family = static_cast<std::uint8_t>(family);
    address->sin_addr.s_addr = value;
}

void OSXRouteManager::setRouteFields(static_route& route, int gateway, int interfaceIndex,
                                     int hopCount, unsigned int destination, unsigned int mask) {
    std::memset(&route, 0, sizeof route);
    route.header.rtm_msglen = sizeof route;
    route.header.rtm_version = bsdnet::RTM_VERSION;
    route.header.rtm_index = static_cast<std::uint16_t>(interfaceIndex);
    // Not RTF_REJECT: the kernel would then refuse the route's traffic.
    route.header.rtm_flags = bsdnet::RTF_UP | bsdnet::RTF_GATEWAY | bsdnet::RTF_STATIC;
    route.header.rtm_addrs = bsdnet::RTA_DST | bsdnet::RTA_GATEWAY | bsdnet::RTA_NETMASK;
    route.header.rtm_pid = ::getpid();
    route.header.rtm_rmx.rmx_hopcount = static_cast<std::uint32_t>(hopCount);
    setAddrIn(&route.dst, destination, bsdnet::BSD_AF_INET);
    setAddrIn(&route.gateway, static_cast<unsigned int>(gateway), bsdnet::BSD_AF_INET);
    setAddrIn(&route.netmask, mask, bsdnet::BSD_AF_INET);
}

long OSXRouteManager::changeRouteTable(static_route& route, int type) {
    const int fd = bsdnet::socket(bsdnet::PF_ROUTE, SOCK_RAW, 0);
    route.header.rtm_type = static_cast<std::uint8_t>(type);
    long result = bsdnet::write(fd, &route, route.header.rtm_msglen);
    if (result < 0 && errno == EEXIST && type == bsdnet::RTM_ADD) {
        route.header.rtm_type = bsdnet::RTM_CHANGE;
        result = bsdnet::write(fd, &route, route.header.rtm_msglen);
    }
    if (fd >= 0) {
        bsdnet::close(fd);
    }
    return result;
}

long OSXRouteManager::SetRoute(std::string destination, std::string mask, std::string gateway,
                               int metric, int interfaceIndex) {
    unsigned int destinationAddress, maskAddress, gatewayAddress;
    if (!readAddress(destination, destinationAddress) || !readAddress(mask, maskAddress) ||
        !readAddress(gateway, gatewayAddress)) {
        return -1;
    }
    static_route route;
    setRouteFields(route, static_cast<int>(gatewayAddress), interfaceIndex, metric,
                   destinationAddress, maskAddress);
    return changeRouteTable(route, bsdnet::RTM_ADD);
}

long OSXRouteManager::SetRoute(std::string destination, std::string mask, std::string gateway,
                               int metric, std::string interfaceName) {
    AdapterEntity entity;
    std::memset(&entity, 0, sizeof entity);
    if (GetNetInterfaceByID(records::widen(interfaceName), entity) != 0) {
        // This message goes to the console by design, not to the log.
        std::perror("Cannot obtain device info\n");
        return -1;
    }
    releaseLibraryBlock(entity.DNS);
    return SetRoute(destination, mask, gateway, metric, entity.InterfaceIndex);
}

long OSXRouteManager::SetDefaultGateway(std::string gateway, std::string mask, int metric,
                                        int interfaceIndex) {
    unsigned int gatewayAddress, maskAddress;
    if (!readAddress(gateway, gatewayAddress) || !readAddress(mask, maskAddress)) {
        return -1;
    }
    static_route route;
    setRouteFields(route, static_cast<int>(gatewayAddress), interfaceIndex, metric, 0, maskAddress);
    return changeRouteTable(route, bsdnet::RTM_ADD);
}

long OSXRouteManager::SetDefaultGatewayForAddress(std::string destination, std::string mask,
                                                  std::string gateway) {
    unsigned int destinationAddress, maskAddress, gatewayAddress;
    if (!readAddress(destination, destinationAddress) || !readAddress(mask, maskAddress) ||
        !readAddress(gateway, gatewayAddress)) {
        return -1;
    }
    std::vector<AdapterEntity> interfaces = GetAllNetInterfaces();
    const DnsBlocksOf release{interfaces};
    long result = 0;
    for (const AdapterEntity& entity : interfaces) {
        if (result < 0) {
            break;
        }
        static_route route;
        setRouteFields(route, static_cast<int>(gatewayAddress), entity.InterfaceIndex, 0,
                       destinationAddress, maskAddress);
        result = changeRouteTable(route, bsdnet::RTM_ADD);
    }
    return result;
}

long OSXRouteManager::RemoveDefaultGatewayForAddress(std::string destination, std::string mask) {
    return RemoveRoute(destination, mask);
}

long OSXRouteManager::RemoveRoute(std::string destination, std::string mask) {
    return removeListedRoutes(destination, mask, nullptr);
}

long OSXRouteManager::RemoveRoute(std::string destination, std::string mask, std::string gateway) {
    return removeListedRoutes(destination, mask, &gateway);
}

long OSXRouteManager::removeListedRoutes(const std::string& destination, const std::string& mask,
                                         const std::string* gateway) {
    unsigned int destinationAddress, maskAddress, gatewayAddress;
    if (!readAddress(destination, destinationAddress) || !readAddress(mask, maskAddress) ||
        (gateway != nullptr && !readAddress(*gateway, gatewayAddress))) {
        return -1;
    }
    std::vector<GateWayInfo> listed;
    getGatewayByDestAddress(destination, listed);
    const std::wstring wideMask = records::widen(mask);
    const std::wstring wideGateway = gateway != nullptr ? records::widen(*gateway) : std::wstring();
    long result = 0;
    for (const GateWayInfo& entry : listed) {
        if (result < 0) {
            break;
        }
        if (wideMask != entry.Mask || (gateway != nullptr && wideGateway != entry.NextHop)) {
            continue;
        }
        result = deleteListedRoute(entry, destinationAddress, maskAddress);
    }
    return result;
}

long OSXRouteManager::deleteListedRoute(const GateWayInfo& entry, unsigned int destination,
                                        unsigned int mask) {
    // Linux may hold several routes with one destination and mask (another gateway or metric):
    // the entry's gateway and metric make the delete remove this entry and no other.
    unsigned int gateway = 0;
    readAddress(toString(entry.NextHop), gateway);
    static_route route;
    setRouteFields(route, static_cast<int>(gateway), entry.InterfaceIndex, entry.Metric1,
                   destination, mask);
    return changeRouteTable(route, bsdnet::RTM_DELETE);
}

long OSXRouteManager::RemoveDefaultGateway() {
    std::vector<GateWayInfo> listed;
    DefaultGateways(listed);
    for (const GateWayInfo& entry : listed) {
        if (std::wcscmp(entry.NetworkDestination, L"0.0.0.0") == 0 &&
            std::wcscmp(entry.Mask, L"0.0.0.0") == 0) {
            return deleteListedRoute(entry, 0, 0);
        }
    }
    return 0;
}
