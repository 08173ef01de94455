// The handler's host-network steps and its route and DNS requests, through the network
// library's C exports.
#include "HostNetwork.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cwchar>
#include <regex>

#include "BackendRequestHandler.h"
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

    int count() const { return length; }
    const Entry& operator[](int i) const { return entries[i]; }

private:
    int length = 0;  // before entries: a failed dump leaves it as it was
    Entry* entries;
};

// Why a route of a request is skipped, for the daemon log; names the field, not its text.
void logRefused(const char* operation, std::size_t position, const std::string& field) {
    writeLog(std::string(operation) + ": refused route " + std::to_string(position + 1) + ": " +
             field + " is not valid");
}

}  // namespace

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

RouteInfo routeFromEngineText(const std::string& text) {
    static const std::regex pattern("dst=(.*),gw=(.*),mask=(.*)",
                                    std::regex::ECMAScript | std::regex::icase);
    RouteInfo route;
    std::smatch groups;
    if (std::regex_match(text, groups, pattern)) {
        route.__set_networkDestAddr(groups[1]);
        route.__set_gateway(groups[2]);
        route.__set_mask(groups[3]);
    }
    return route;
}

bool isDottedIPv4(const std::string& text) {
    in_addr address;
    return text.find('\0') == std::string::npos &&
           ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string refusedRouteField(const RouteInfo& route, bool withMetric) {
    if (!isDottedIPv4(route.networkDestAddr)) {
        return "destination";
    }
    if (!isDottedIPv4(route.mask)) {
        return "mask";
    }
    if (!route.gateway.empty() && !isDottedIPv4(route.gateway)) {
        return "gateway";
    }
    if (withMetric && !route.metric.empty() &&
        (route.metric.size() > 9 ||
         route.metric.find_first_not_of("0123456789") != std::string::npos)) {
        return "metric";
    }
    return "";
}

void BackendRequestHandler::doPreConnect() {
    bool found = false;
    {
        const LibraryArray<GateWayInfo> routes(DefaultGateways);
        for (int i = 0; i < routes.count(); ++i) {
            const GateWayInfo& route = routes[i];
            if (std::wcscmp(route.Mask, L"0.0.0.0") == 0 &&
                std::wcscmp(route.NetworkDestination, L"0.0.0.0") == 0) {
                defaultInterfaceIndex = route.InterfaceIndex;
                defaultGateway = converted(route.NextHop, 255);
                defaultGatewayMetric = route.Metric1;
                found = true;
                break;
            }
        }
    }
    // Only a default route the kill switch took away is remembered across connections: any
    // other earlier value would restore a route this connection never found.
    if (!found && !defaultRouteRemoved) {
        defaultInterfaceIndex = -1;
        defaultGateway.clear();
        defaultGatewayMetric = -1;
    }
    // DNS changes go to this connection's adapter only, never to one remembered before.
    std::string adapterName;
    std::string dnsServers;
    defaultAdapterAutoDns = false;
    if (defaultInterfaceIndex >= 0) {
        const LibraryArray<AdapterEntity> adapters(GetAllNetInterfaces);
        for (int i = 0; i < adapters.count(); ++i) {
            const AdapterEntity& adapter = adapters[i];
            if (adapter.InterfaceIndex != defaultInterfaceIndex) {
                continue;
            }
            adapterName = converted(adapter.UUID, 511);
            defaultAdapterAutoDns = adapter.IsAutoDNS != 0;
            if (!defaultAdapterAutoDns) {
                for (int server = 0; server < adapter.DnsArraySize; ++server) {
                    dnsServers += (server == 0 ? "" : ",") + narrowed(adapter.DNS[server]);
                }
            }
            break;
        }
    }
    boost::lock_guard<boost::mutex> guard(network_mt);
    defaultAdapterName = adapterName;
    originalDnsAddresses += dnsServers;
}

void BackendRequestHandler::doPostConnect() {
    {
        const LibraryArray<AdapterEntity> adapters(GetAllNetInterfaces);
        for (int i = 0; i < adapters.count(); ++i) {
            writeLog("iteration " + std::to_string(i));
            const std::string address = converted(adapters[i].IPAddress, 512);
            writeLog("current IP: " + address);
            // An empty tunnel address names no adapter, not one without an address.
            if (!assignedIp.empty() && address == assignedIp) {
                tunnelAdapterName = converted(adapters[i].UUID, 512);
                break;
            }
        }
    }
    writeLog("adapter name: " + tunnelAdapterName);
    if (!tunnelAdapterName.empty()) {
        SetIPv6Resolve(tunnelAdapterName.c_str());
    }
    tunnelUp = true;
    addObfsRoutes();
    if (isKillSwitch) {
        RemoveDefaultGateway();
        defaultRouteRemoved = true;
    }
}

void BackendRequestHandler::addObfsRoutes() {
    // Without the tunnel's gateway the split routes cannot be made; its event adds them later.
    if (!isObfsProxy || vpnGateway.empty()) {
        return;
    }
    const long long metric = static_cast<long long>(defaultGatewayMetric) + 1;
    setRoutes(obfsRoutes(std::to_string(metric)));
}

void BackendRequestHandler::gatewayPushed(const std::string& gateway) {
    vpnGateway = gateway;
    if (tunnelUp) {
        addObfsRoutes();
    }
}

void BackendRequestHandler::dnsServersPushed(const std::string& servers) {
    if (!isForceDNSSetup) {
        return;
    }
    pushedDnsAddresses = servers;
    if (tunnelUp) {
        applyPushedDns();
    }
}

void BackendRequestHandler::applyPushedDns() {
    if (!isForceDNSSetup) {
        return;
    }
    // An empty list would wipe the adapter's own servers, and nothing would put them back.
    if (pushedDnsAddresses.empty()) {
        writeLog("No DNS servers pushed yet");
        return;
    }
    if (setDNSAddresses(pushedDnsAddresses)) {
        pushedDnsApplied = true;
    }
}

void BackendRequestHandler::doPostDisconnect() {
    if ((isForceDNSSetup && !pushedDnsAddresses.empty()) || pushedDnsApplied) {
        if (removeDNSAddresses(pushedDnsAddresses)) {
            pushedDnsApplied = false;
        }
    }
    removeRoutes(isObfsProxy ? obfsRoutes("") : cachedRoutes);
    cachedRoutes.clear();
    if (defaultRouteRemoved) {
        restoreDefaultRoute();
    }
    if (!tunnelAdapterName.empty()) {
        RemoveIPv6Resolve(tunnelAdapterName.c_str());
    }
    // What the server pushed belongs to the connection that ended.
    pushedDnsAddresses.clear();
    vpnGateway.clear();
    tunnelUp = false;
}

void BackendRequestHandler::restoreDefaultRoute() {
    if (defaultInterfaceIndex < 0 || defaultGateway.empty()) {
        writeLog("No default route to restore");
        defaultRouteRemoved = false;
        return;
    }
    const std::string metric = std::to_string(defaultGatewayMetric);
    const std::string index = std::to_string(defaultInterfaceIndex);
    NetworkRoute route;
    InitNetworkRoute(&route);
    route.Mask = kAnyAddress;
    route.GatewayAddress = defaultGateway.c_str();
    route.Metric = metric.c_str();
    route.InterfaceIndex = index.c_str();
    // A failed restoration stays pending, so the next disconnect step tries again.
    if (SetDefaultGateway(&route) == 0) {
        defaultRouteRemoved = false;
    }
}

std::vector<RouteInfo> BackendRequestHandler::obfsRoutes(const std::string& metric) const {
    std::vector<RouteInfo> routes(3);
    routes[0].__set_networkDestAddr(obfsProxyHost);
    routes[0].__set_mask(kHostMask);
    routes[0].__set_gateway(defaultGateway);
    routes[1].__set_networkDestAddr(kAnyAddress);
    routes[2].__set_networkDestAddr(kHalfMask);
    for (std::size_t i = 1; i < routes.size(); ++i) {
        routes[i].__set_mask(kHalfMask);
        routes[i].__set_gateway(vpnGateway);
        routes[i].__set_metric(metric);
    }
    return routes;
}

void BackendRequestHandler::cacheRoute(const std::string& routeText) {
    cachedRoutes.push_back(routeFromEngineText(routeText));
}

bool BackendRequestHandler::setRoutes(const std::vector<RouteInfo>& routes) {
    bool result = true;
    try {
        std::string tunnelAddress;
        {
            boost::lock_guard<boost::mutex> guard(network_mt);
            tunnelAddress = assignedIp;
        }
        int targetIndex = -1;
        {
            const LibraryArray<AdapterEntity> adapters(GetAllNetInterfaces);
            for (int i = adapters.count() - 1; i >= 0; --i) {
                if (!tunnelAddress.empty() && narrowed(adapters[i].IPAddress) == tunnelAddress) {
                    targetIndex = adapters[i].InterfaceIndex;
                    break;
                }
            }
        }
        const std::string index = std::to_string(targetIndex);
        for (std::size_t i = 0; i < routes.size(); ++i) {
            const RouteInfo& info = routes[i];
            NetworkRoute route;
            if (!startRecord("setRoutes", i, info, true, route)) {
                result = false;
                continue;
            }
            route.GatewayAddress = info.gateway.c_str();
            route.Metric = info.metric.empty() ? nullptr : info.metric.c_str();
            route.InterfaceIndex = index.c_str();
            writeLog("targetInterfaceIndex = " + index);
            result = SetRoute(&route) == 0 && result;
        }
    } catch (const std::exception& e) {
        // Thrift's exceptions included. The routes after the failing one were not tried: not
        // a success.
        traceDebug(std::string("FAILED with error: ") + e.what());
        return false;
    }
    return result;
}

bool BackendRequestHandler::removeRoutes(const std::vector<RouteInfo>& routes) {
    bool result = true;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const RouteInfo& info = routes[i];
        NetworkRoute route;
        if (!startRecord("removeRoutes", i, info, false, route)) {
            result = false;
            continue;
        }
        route.GatewayAddress = info.gateway.empty() ? nullptr : info.gateway.c_str();
        result = RemoveRoute(&route) == 0 && result;
    }
    return result;
}

bool BackendRequestHandler::setDNSAddresses(const std::string& dnsAddresses) {
    writeLog("setDNSAddresses: " + dnsAddresses);
    std::string adapterName;
    {
        boost::lock_guard<boost::mutex> guard(network_mt);
        adapterName = defaultAdapterName;
    }
    return SetDNSForAdapter(dnsAddresses.c_str(), adapterName.c_str()) == 0;
}

bool BackendRequestHandler::removeDNSAddresses(const std::string&) {
    std::string servers;
    std::string adapterName;
    {
        boost::lock_guard<boost::mutex> guard(network_mt);
        servers = originalDnsAddresses;
        adapterName = defaultAdapterName;
    }
    return SetDNSForAdapter(servers.c_str(), adapterName.c_str()) == 0;
}
