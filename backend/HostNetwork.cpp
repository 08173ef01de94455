// The route texts, and the session's host steps' calls of the network library (HostSession.h)
// and the restore's settings through the library's C exports.
#include "HostNetwork.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <unordered_map>
#include <vector>

#include "HostRestore.h"
#include "HostRoutes.h"
#include "PacketFilter.h"
#include "RouteText.h"
#include "TunnelDevice.h"
#include "Utilities.h"
#include "bridges/NativeRouteManagerAPI.h"

using fw_request::RouteInfo;

namespace {

const char* const kAnyAddress = "0.0.0.0";
const char* const kHalfMask = "128.0.0.0";
const char* const kHostMask = "255.255.255.255";

// A library text as bytes through the C library's conversion, cut to `limit` bytes; empty when
// it does not convert.
std::string converted(const wchar_t* text, std::size_t limit) {
    std::string bytes(limit, '\0');
    const std::size_t length = std::wcstombs(&bytes[0], text, limit);
    if (length == static_cast<std::size_t>(-1)) {
        return "";
    }
    bytes.resize(length);
    return bytes;
}

// A library text as bytes, one byte per wide character.
std::string narrowed(const wchar_t* text) {
    std::string bytes;
    for (std::size_t i = 0; i < 512 && text[i] != L'\0'; ++i) {
        bytes.push_back(static_cast<char>(text[i]));
    }
    return bytes;
}

// The blocks an entry owns: a route owns none, an interface entry its DNS block.
void releaseOwnBlocks(const GateWayInfo&) {}
void releaseOwnBlocks(const AdapterEntity& adapter) { ReleaseArray(adapter.DNS); }

// An array the library handed out, given back with the blocks its entries own when the scope
// ends.
template <class Entry>
class LibraryArray {
public:
    explicit LibraryArray(Entry* (*list)(int*)) : entries(list(&length)) {
        if (entries == nullptr) {
            length = 0;
        }
    }
    ~LibraryArray() {
        for (int i = 0; i < length; ++i) {
            releaseOwnBlocks(entries[i]);
        }
        ReleaseArray(entries);
    }
    LibraryArray(const LibraryArray&) = delete;
    LibraryArray& operator=(const LibraryArray&) = delete;

    // False when the library could not make the list (the table could not be read).
    bool valid() const { return entries != nullptr; }
    int count() const { return length; }
    const Entry& operator[](int i) const { return entries[i]; }

private:
    int length = 0;  // before entries: a failed dump leaves it as it was
    Entry* entries;
};

}  // namespace

// Why a route of a request is skipped, for the daemon log; names the field, not its text.
void logRefused(const char* operation, std::size_t position, const std::string& field) {
    writeLog(std::string(operation) + ": refused route " + std::to_string(position + 1) + ": " +
             field + " is not valid");
}

namespace {

// Whether the table lists the route to `destination`/`mask` via `gateway`: 1 yes, 0 no, -1 when
// the table cannot be read.
int routeListing(const std::string& destination, const std::string& mask,
                 const std::string& gateway) {
    const LibraryArray<GateWayInfo> routes(DefaultGateways);
    if (!routes.valid()) {
        return -1;
    }
    for (int i = 0; i < routes.count(); ++i) {
        if (converted(routes[i].NetworkDestination, 255) == destination &&
            converted(routes[i].Mask, 255) == mask &&
            (gateway.empty() || converted(routes[i].NextHop, 255) == gateway)) {
            return 1;
        }
    }
    return 0;
}

// The IPv4 value of a dotted address text; false when it is not one.
bool addressValue(const std::string& text, uint32_t& value) {
    in_addr address;
    if (!isDottedIPv4(text) || ::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return false;
    }
    value = ntohl(address.s_addr);
    return true;
}

// Removes the reported routes that run through the tunnel, each decided from one reading of the
// table: a route goes when it is no default route and every table entry the library would remove
// for it (same masked destination and mask, and the gateway when one is given) is on the
// tunnel's device `tunnelDevice`, and there is one; then exactly those entries are deleted. Any
// other reported route is left, with a log line. The engine's reports only say which routes to
// look at: what OpenVPN printed is not trusted to name a route of the tunnel.
void removeTunnelRoutes(const std::vector<RouteInfo>& reported, const std::string& tunnelDevice) {
    const LibraryArray<GateWayInfo> routes(DefaultGateways);
    // The entries by masked destination and mask, each read once.
    struct Entry {
        int position;
        bool withGateway;
        uint32_t gateway;
    };
    auto networkKey = [](uint32_t destination, uint32_t mask) {
        return static_cast<uint64_t>(destination & mask) << 32 | mask;
    };
    std::unordered_multimap<uint64_t, Entry> byNetwork;
    std::vector<std::string> devices(static_cast<std::size_t>(routes.count()));
    for (int i = 0; i < routes.count(); ++i) {
        uint32_t destination = 0;
        uint32_t mask = 0;
        if (!addressValue(converted(routes[i].NetworkDestination, 255), destination) ||
            !addressValue(converted(routes[i].Mask, 255), mask)) {
            continue;
        }
        Entry entry{i, false, 0};
        entry.withGateway = addressValue(converted(routes[i].NextHop, 255), entry.gateway);
        byNetwork.emplace(networkKey(destination, mask), entry);
        devices[static_cast<std::size_t>(i)] = converted(routes[i].InterfaceName, 511);
    }
    std::vector<bool> removed(static_cast<std::size_t>(routes.count()), false);
    for (std::size_t n = 0; n < reported.size(); ++n) {
        const RouteInfo& route = reported[n];
        uint32_t destination = 0;
        uint32_t mask = 0;
        uint32_t gateway = 0;
        const bool withGateway = !route.gateway.empty();
        std::vector<int> matching;
        bool onTunnel = !tunnelDevice.empty() && addressValue(route.networkDestAddr, destination) &&
                        addressValue(route.mask, mask) && mask != 0 &&
                        (!withGateway || addressValue(route.gateway, gateway));
        if (onTunnel) {
            const auto range = byNetwork.equal_range(networkKey(destination, mask));
            for (auto at = range.first; at != range.second && onTunnel; ++at) {
                const Entry& entry = at->second;
                if (withGateway && (!entry.withGateway || entry.gateway != gateway)) {
                    continue;
                }
                onTunnel = devices[static_cast<std::size_t>(entry.position)] == tunnelDevice;
                matching.push_back(entry.position);
            }
        }
        if (!onTunnel || matching.empty()) {
            writeLog("Left reported route " + std::to_string(n + 1) +
                     ": not a route on the tunnel's device");
            continue;
        }
        for (const int position : matching) {
            if (removed[static_cast<std::size_t>(position)]) {
                continue;  // reported twice
            }
            removed[static_cast<std::size_t>(position)] = true;
            if (RemoveListedRoute(&routes[position]) != 0) {
                writeLog("Left reported route " + std::to_string(n + 1) +
                         ": it could not be removed");
            }
        }
    }
}

// Adds the default route via `gateway` on interface `index` with `metric` back; true when it is
// in the table afterwards (also when it already was).
bool putBackDefaultRoute(const std::string& gateway, long long index, long long metric) {
    const std::string metricText = std::to_string(metric);
    const std::string indexText = std::to_string(index);
    NetworkRoute route;
    InitNetworkRoute(&route);
    route.Mask = kAnyAddress;
    route.GatewayAddress = gateway.c_str();
    route.Metric = metricText.c_str();
    route.InterfaceIndex = indexText.c_str();
    return SetDefaultGateway(&route) == 0 || routeListing(kAnyAddress, kAnyAddress, gateway) == 1;
}

// The restore's settings outside the kernel's routing table, through the library.
class LibrarySettings : public HostSettings {
public:
    bool putBackDefaultRoute(const std::string& gateway, long long index,
                             long long metric) override {
        return ::putBackDefaultRoute(gateway, index, metric);
    }
    bool setDns(const std::string& adapter, const std::string& servers) override {
        return SetDNSForAdapter(servers.c_str(), adapter.c_str()) == 0;
    }
    bool removeRoute(const std::string& destination, const std::string& mask,
                     const std::string& gateway) override {
        NetworkRoute route;
        InitNetworkRoute(&route);
        route.NetworkDestAddress = destination.c_str();
        route.Mask = mask.c_str();
        route.GatewayAddress = gateway.empty() ? nullptr : gateway.c_str();
        // A route through the tunnel goes with the tunnel's interface.
        return RemoveRoute(&route) == 0 || routeListing(destination, mask, gateway) == 0;
    }
    bool removeMirror(const std::string& name) override {
        return RemoveIPv6Resolve(name.c_str()) == 0;
    }
    bool removePacketFilter(const std::string&) override {
        const std::string error = runNftables(filterrules::removeScript());
        if (!error.empty()) {
            writeLog("Cannot remove the kill switch's packet filter: " + error);
        }
        return error.empty();
    }
    bool addRoute(const std::string& destination, const std::string& mask,
                  const std::string& gateway, long long index, long long metric) override {
        const std::string metricText = std::to_string(metric);
        const std::string indexText = std::to_string(index);
        NetworkRoute route;
        InitNetworkRoute(&route);
        route.NetworkDestAddress = destination.c_str();
        route.Mask = mask.c_str();
        route.GatewayAddress = gateway.c_str();
        route.Metric = metricText.c_str();
        route.InterfaceIndex = indexText.c_str();
        return SetRoute(&route) == 0 || routeListing(destination, mask, gateway) == 1;
    }
};

}  // namespace

HostSettings& librarySettings() {
    static LibrarySettings settings;
    return settings;
}

namespace {

// The library record of a request's route with its destination and mask (the texts stay
// `info`'s); false, with a log line, when a text of the route is refused.
bool startRecord(const char* operation, std::size_t position, const RouteInfo& info,
                 bool withMetric, NetworkRoute& route) {
    const std::string refused = refusedRouteField(info, withMetric);
    if (!refused.empty()) {
        logRefused(operation, position, refused);
        return false;
    }
    InitNetworkRoute(&route);
    route.NetworkDestAddress = info.networkDestAddr.c_str();
    route.Mask = info.mask.c_str();
    return true;
}

}  // namespace

namespace {

// The session's host steps' calls of the network library.
class LibraryCalls : public HostLibrary {
public:
    bool defaultRoute(bool& found, int32_t& index, std::string& gateway, int32_t& metric) override {
        const LibraryArray<GateWayInfo> routes(DefaultGateways);
        for (int i = 0; i < routes.count(); ++i) {
            const GateWayInfo& route = routes[i];
            if (std::wcscmp(route.Mask, L"0.0.0.0") == 0 &&
                std::wcscmp(route.NetworkDestination, L"0.0.0.0") == 0) {
                index = route.InterfaceIndex;
                gateway = converted(route.NextHop, 255);
                metric = route.Metric1;
                found = true;
                break;
            }
        }
        return routes.valid();
    }
    bool adapterDns(int32_t index, std::string& name, bool& autoDns,
                    std::string& servers) override {
        const LibraryArray<AdapterEntity> adapters(GetAllNetInterfaces);
        for (int i = 0; i < adapters.count(); ++i) {
            const AdapterEntity& adapter = adapters[i];
            if (adapter.InterfaceIndex != index) {
                continue;
            }
            name = converted(adapter.UUID, 511);
            autoDns = adapter.IsAutoDNS != 0;
            if (!autoDns) {
                for (int server = 0; server < adapter.DnsArraySize; ++server) {
                    servers += (server == 0 ? "" : ",") + narrowed(adapter.DNS[server]);
                }
            }
            return true;
        }
        return false;
    }
    int routeListing(const std::string& destination, const std::string& mask,
                     const std::string& gateway) override {
        return ::routeListing(destination, mask, gateway);
    }
    void removeTunnelRoutes(const std::vector<RouteInfo>& reported,
                            const std::string& tunnelDevice) override {
        ::removeTunnelRoutes(reported, tunnelDevice);
    }
    bool addRoute(std::size_t position, const RouteInfo& info, const std::string& index) override {
        NetworkRoute route;
        if (!startRecord("setRoutes", position, info, true, route)) {
            return false;
        }
        route.GatewayAddress = info.gateway.c_str();
        route.Metric = info.metric.empty() ? nullptr : info.metric.c_str();
        route.InterfaceIndex = index.c_str();
        return SetRoute(&route) == 0;
    }
    bool setDns(const std::string& servers, const std::string& adapter) override {
        return SetDNSForAdapter(servers.c_str(), adapter.c_str()) == 0;
    }
    void mirror(const std::string& device) override { SetIPv6Resolve(device.c_str()); }
    bool visitListed(const RouteInfo& info, const ListedVisit& visit) override {
        const LibraryArray<GateWayInfo> table(DefaultGateways);
        if (!table.valid()) {
            return false;
        }
        for (int at = 0; at < table.count(); ++at) {
            const GateWayInfo& entry = table[at];
            const std::string gateway = converted(entry.NextHop, 255);
            if (converted(entry.NetworkDestination, 255) != info.networkDestAddr ||
                converted(entry.Mask, 255) != info.mask ||
                (!info.gateway.empty() && gateway != info.gateway)) {
                continue;
            }
            visit(gateway, entry.InterfaceIndex, entry.Metric1,
                  [&entry] { return RemoveListedRoute(&entry) == 0; });
        }
        return true;
    }
    bool hasHostRoute(const std::string& address) override {
        return hostroutes::hasHostRoute(address);
    }
    std::string interfaceHolding(const std::string& address, const std::string& except) override {
        return ::interfaceHolding(address, except);
    }
};

}  // namespace

HostLibrary& networkLibrary() {
    static LibraryCalls library;
    return library;
}
