#include "management/osx/OSXRouteManager.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "utils/ALogger.h"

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

// Interface names by index, each looked up once per listing (a lookup costs a socket of its own),
// kept widened as the records hold them.
class InterfaceNames {
public:
    // Writes the name of the interface with `index` ("" when there is none) into `destination`.
    void copyTo(wchar_t* destination, unsigned index) {
        auto found = names.find(index);
        if (found == names.end()) {
            char name[IF_NAMESIZE] = {};
            found = names.emplace(index, records::widen(::if_indextoname(index, name) ? name : ""))
                        .first;
        }
        std::wmemcpy(destination, found->second.c_str(), found->second.size() + 1);
    }

private:
    std::unordered_map<unsigned, std::wstring> names;
};

// The addresses of one dump message that a route entry is made of, each a zero-filled copy so
// that bytes a trimmed address leaves out read as 0; the largest one read is an IPv6 address.
struct RouteAddresses {
    alignas(8) unsigned char gateway[sizeof(bsdnet::sockaddr_in6)];
    alignas(8) unsigned char netmask[sizeof(bsdnet::sockaddr_in6)];
    alignas(8) unsigned char destination[sizeof(bsdnet::sockaddr_in6)];
};

// True when the message is an IPv4 route through an IPv4 gateway that is not a cloned route;
// then `copies` holds its addresses. The message's addresses end `length` bytes after its start:
// nothing past that is read.
bool readRouteAddresses(const bsdnet::rt_msghdr2* message, std::size_t length,
                        RouteAddresses& copies) {
    if ((message->rtm_flags & bsdnet::RTF_WASCLONED) &&
        (message->rtm_parentflags & bsdnet::RTF_PRCLONING)) {
        return false;
    }
    const bsdnet::sockaddr* first = reinterpret_cast<const bsdnet::sockaddr*>(message + 1);
    if (length < sizeof *message + 2 || first->sa_family != bsdnet::BSD_AF_INET) {
        return false;
    }
    const bsdnet::sockaddr* addresses[bsdnet::RTAX_MAX];
    RoutingDump::splitAddresses(message->rtm_addrs, first,
                                reinterpret_cast<const char*>(message) + length, addresses);
    std::memset(&copies, 0, sizeof copies);
    const struct {
        int bit;
        int slot;
        unsigned char* copy;
    } wanted[] = {{bsdnet::RTA_GATEWAY, 1, copies.gateway},
                  {bsdnet::RTA_NETMASK, 2, copies.netmask},
                  {bsdnet::RTA_DST, 0, copies.destination}};
    for (const auto& address : wanted) {
        if ((message->rtm_addrs & address.bit) && addresses[address.slot] != nullptr) {
            std::memcpy(address.copy, addresses[address.slot],
                        std::min<std::size_t>(addresses[address.slot]->sa_len,
                                              sizeof(bsdnet::sockaddr_in6)));
        }
    }
    return reinterpret_cast<const bsdnet::sockaddr*>(copies.gateway)->sa_family ==
           bsdnet::BSD_AF_INET;
}

// The numeric text of an IPv4 (or, through the resolver, any other) address into a record text.
void copyAddress(wchar_t* destination, const unsigned char* copy) {
    const auto* address = reinterpret_cast<const bsdnet::sockaddr*>(copy);
    if (address->sa_family == bsdnet::BSD_AF_INET) {
        copyDottedAtoW(destination, reinterpret_cast<const bsdnet::sockaddr_in*>(copy)->sin_addr);
    } else {
        copyAtoW(destination, loggedAddressText(bsdnet::toSystemAddress(address).get(),
                                                "OSXRouteManager::DefaultGateways"));
    }
}

// Fills a route entry of a kept message; the record's other bytes are left as they are.
void fillRouteEntry(const bsdnet::rt_msghdr2* message, const RouteAddresses& copies,
                    GateWayInfo& info, InterfaceNames& names) {
    copyAddress(info.NextHop, copies.gateway);
    copyDottedAtoW(info.Mask,
                   reinterpret_cast<const bsdnet::sockaddr_in*>(copies.netmask)->sin_addr);
    copyAddress(info.NetworkDestination, copies.destination);
    info.Metric1 = static_cast<int>(message->rtm_rmx.rmx_hopcount);
    info.InterfaceIndex = message->rtm_index;
    names.copyTo(info.InterfaceName, message->rtm_index);
}

// np_rtentry, with the interface names of one listing; the message is `length` bytes long.
long readRouteEntry(const bsdnet::rt_msghdr2* message, std::size_t length, GateWayInfo& info,
                    InterfaceNames& names) {
    copyAtoW(info.NextHop, "0.0.0.0");
    copyAtoW(info.Mask, "0.0.0.0");
    copyAtoW(info.NetworkDestination, "0.0.0.0");
    RouteAddresses copies;
    if (!readRouteAddresses(message, length, copies)) {
        return -1;
    }
    fillRouteEntry(message, copies, info, names);
    return 0;
}

// The IPv4 routing dump of the table.
RoutingDump readRoutingTable() {
    const int mib[6] = {bsdnet::CTL_NET, bsdnet::PF_ROUTE, 0, 0, bsdnet::NET_RT_DUMP2, 0};
    return RoutingDump(mib);
}

// When the dump was read, calls `make(count)` with the number of its gateway entries, which
// returns where entry i goes (`make(count)(i)`); false when unread.
template <class Make>
bool listGatewayRoutes(const RoutingDump& dump, Make make) {
    if (dump.outcome() != RoutingDump::Read) {
        return false;
    }
    // Counted first, so that the entries are written once, straight to where they stay.
    RouteAddresses copies;
    std::size_t count = 0;
    dump.forEachMessage([&](const char* message, std::size_t length) {
        count += readRouteAddresses(reinterpret_cast<const bsdnet::rt_msghdr2*>(message), length,
                                    copies);
    });
    auto place = make(count);
    InterfaceNames names;
    std::size_t filled = 0;
    dump.forEachMessage([&](const char* message, std::size_t length) {
        const auto* route = reinterpret_cast<const bsdnet::rt_msghdr2*>(message);
        if (readRouteAddresses(route, length, copies)) {
            fillRouteEntry(route, copies, place(filled++), names);
        }
    });
    return true;
}

}  // namespace

long OSXRouteManager::DefaultGateways(std::vector<GateWayInfo>& gateways) {
    return readGateways(readRoutingTable(), gateways);
}

long OSXRouteManager::readGateways(const RoutingDump& dump, std::vector<GateWayInfo>& gateways) {
    const std::size_t kept = gateways.size();
    const bool read = listGatewayRoutes(dump, [&gateways, kept](std::size_t count) {
        gateways.resize(kept + count);  // value-initialised: all zero
        return [&gateways, kept](std::size_t i) -> GateWayInfo& { return gateways[kept + i]; };
    });
    return read ? 0 : -1;
}

GateWayInfo* OSXRouteManager::defaultGatewaysBlock(std::size_t& count) {
    GateWayInfo* block = nullptr;
    count = 0;
    const bool read = listGatewayRoutes(readRoutingTable(), [&block, &count](std::size_t entries) {
        block = allocateLibraryArray<GateWayInfo>(entries);  // zeroed, as the records need
        count = entries;
        return [block](std::size_t i) -> GateWayInfo& { return block[i]; };
    });
    return read ? block : nullptr;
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
    // An index the 16-bit field cannot hold names no interface rather than another one.
    route.header.rtm_index = interfaceIndex > 0 && interfaceIndex <= 0xFFFF
                                 ? static_cast<std::uint16_t>(interfaceIndex)
                                 : 0;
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
        ALogger::instance()->error("OSXRouteManager::SetRoute",
                                   "Cannot obtain device info of " + interfaceName);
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

long OSXRouteManager::RemoveListedRoute(const GateWayInfo& entry) {
    // The record's texts, read no further than their arrays.
    auto text = [](const wchar_t(&field)[512]) {
        return records::narrow(std::wstring(field, ::wcsnlen(field, 512)));
    };
    unsigned int destination, mask, gateway;
    if (entry.InterfaceIndex <= 0 || !readAddress(text(entry.NetworkDestination), destination) ||
        !readAddress(text(entry.Mask), mask) || !readAddress(text(entry.NextHop), gateway)) {
        return -1;
    }
    return deleteListedRoute(entry, destination & mask, mask);
}

long OSXRouteManager::removeListedRoutes(const std::string& destination, const std::string& mask,
                                         const std::string* gateway) {
    unsigned int destinationAddress, maskAddress, gatewayAddress = 0;
    if (!readAddress(destination, destinationAddress) || !readAddress(mask, maskAddress) ||
        (gateway != nullptr && !readAddress(*gateway, gatewayAddress))) {
        return -1;
    }
    std::vector<GateWayInfo> listed;
    if (DefaultGateways(listed) < 0) {
        return -1;  // an unread table proves nothing absent
    }
    // The table holds the destination masked (the routing socket masks what it adds), so the
    // caller's text may carry host bits the listed entry no longer has.
    const unsigned int network = destinationAddress & maskAddress;
    long result = 0;
    for (const GateWayInfo& entry : listed) {
        if (result < 0) {
            break;
        }
        unsigned int entryDestination, entryMask, entryGateway;
        if (!readAddress(toString(entry.NetworkDestination), entryDestination) ||
            !readAddress(toString(entry.Mask), entryMask) || entryMask != maskAddress ||
            (entryDestination & maskAddress) != network) {
            continue;
        }
        if (gateway != nullptr && (!readAddress(toString(entry.NextHop), entryGateway) ||
                                   entryGateway != gatewayAddress)) {
            continue;
        }
        result = deleteListedRoute(entry, network, maskAddress);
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
    if (DefaultGateways(listed) < 0) {
        return -1;  // an unread table proves nothing absent
    }
    for (const GateWayInfo& entry : listed) {
        if (std::wcscmp(entry.NetworkDestination, L"0.0.0.0") == 0 &&
            std::wcscmp(entry.Mask, L"0.0.0.0") == 0) {
            return deleteListedRoute(entry, 0, 0);
        }
    }
    return 0;
}
