// The handler's host-network steps and its route and DNS requests: routes through the daemon's
// routing table (RouteTable.h), DNS servers and the tunnel's state mirror through the network
// library's C exports.
#include "HostNetwork.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <vector>

#include "BackendRequestHandler.h"
#include "HostRestore.h"
#include "PacketFilter.h"
#include "RouteTable.h"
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

// The blocks an entry owns: an interface entry its DNS block.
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

// Why a route of a request is skipped, for the daemon log; names the field, not its text.
void logRefused(const char* operation, std::size_t position, const std::string& field) {
    writeLog(std::string(operation) + ": refused route " + std::to_string(position + 1) + ": " +
             field + " is not valid");
}

// Whether the table lists the route to `destination`/`mask` via `gateway`: 1 yes, 0 no, -1 when
// the table cannot be read.
int routeListing(const std::string& destination, const std::string& mask,
                 const std::string& gateway) {
    return kernelRouteTable().listsRoute(destination, mask, gateway);
}

// Removes the reported routes that run through the tunnel's device `tunnelDevice`
// (RouteTable::removeTunnelRoutes); any other reported route is left, with a log line. The
// engine's reports only say which routes to look at: what OpenVPN printed is not trusted to name
// a route of the tunnel.
void removeTunnelRoutes(const std::vector<RouteInfo>& reported, const std::string& tunnelDevice) {
    const int tunnelIndex =
        tunnelDevice.empty() ? 0 : static_cast<int>(::if_nametoindex(tunnelDevice.c_str()));
    std::vector<GatewayRoute> routes;
    for (const RouteInfo& route : reported) {
        GatewayRoute named;
        named.destination = route.networkDestAddr;
        named.mask = route.mask;
        named.gateway = route.gateway;
        routes.push_back(named);
    }
    const std::vector<TunnelRouteEnd> ends =
        kernelRouteTable().removeTunnelRoutes(routes, tunnelIndex);
    for (std::size_t n = 0; n < ends.size(); ++n) {
        if (ends[n] == TunnelRouteEnd::NotOnTheTunnel) {
            writeLog("Left reported route " + std::to_string(n + 1) +
                     ": not a route on the tunnel's device");
        } else if (ends[n] == TunnelRouteEnd::NotRemoved) {
            writeLog("Left reported route " + std::to_string(n + 1) + ": it could not be removed");
        }
    }
}

// Adds the default route via `gateway` on interface `index` with `metric` back; true when it is
// in the table afterwards (also when it already was).
bool putBackDefaultRoute(const std::string& gateway, long long index, long long metric) {
    return kernelRouteTable().putBackDefault(gateway, index, metric);
}

// The restore's settings: routes through the routing table, the rest through the library.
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
        // A route through the tunnel goes with the tunnel's interface.
        return kernelRouteTable().removeRoutesTo(destination, mask, gateway);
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
        // On the interface it was taken from.
        GatewayRoute route;
        route.destination = destination;
        route.mask = mask;
        route.gateway = gateway;
        route.interfaceIndex = index > 0 && index <= INT32_MAX ? static_cast<int>(index) : 0;
        route.metric = static_cast<std::uint32_t>(metric);
        return kernelRouteTable().addRoute(route);
    }
};

}  // namespace

HostSettings& librarySettings() {
    static LibrarySettings settings;
    return settings;
}

namespace {

// Adds the route `info` of a request (setRoutes' route `position`, a route of the obfs4 proxy)
// with its metric (0 when it names none) where the kernel reaches its gateway; false, with a log
// line, when a text of it is refused, or when no tunnel device is known (`tunnelIndex` < 0), or
// the kernel refuses it. A route of that destination, mask and metric already there is replaced.
bool addRequestedRoute(std::size_t position, const RouteInfo& info, int tunnelIndex) {
    const std::string refused = refusedRouteField(info, true);
    if (!refused.empty()) {
        logRefused("setRoutes", position, refused);
        return false;
    }
    writeLog("targetInterfaceIndex = " + std::to_string(tunnelIndex));
    if (tunnelIndex < 0) {
        return false;
    }
    GatewayRoute route;
    route.destination = info.networkDestAddr;
    route.mask = info.mask;
    route.gateway = info.gateway;
    route.metric = info.metric.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(info.metric));
    return kernelRouteTable().addGatewayRoute(route) == 0;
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

void BackendRequestHandler::doPreConnect(const std::vector<std::string>& nameAddresses) {
    bool found = false;
    {
        // The default route the kill switch takes the way out by.
        std::optional<HostDefault> route;
        // No table is not "no default route": nothing is recorded to be put back.
        routeTableUnread = !kernelRouteTable().hostDefault(AF_INET, killSwitch.tunnel(), route);
        if (routeTableUnread) {
            writeLog("Cannot read the routing table: the host's defaults are not recorded");
        }
        if (route) {
            defaultInterfaceIndex = route->path.interfaceIndex;
            defaultGateway = route->path.gateway;
            defaultGatewayMetric = static_cast<int32_t>(route->metric);
            found = true;
        }
    }
    connectionObfs = isObfsProxy;
    // Only a default route the kill switch took away is remembered across connections: any
    // other earlier value would restore a route this connection never found.
    if (!found && !killSwitchHolds) {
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
    // Before OpenVPN can replace them (plain redirect-gateway): what is missing at the end is
    // put back, also after the daemon's SIGKILL.
    if (!routeTableUnread && !killSwitch.recordDefaults()) {
        notice("Default routes not recorded: they may not all be put back after OpenVPN's end");
    }
    keepServersReachable(killSwitchHolds, nameAddresses);
    boost::lock_guard<boost::mutex> guard(network_mt);
    defaultAdapterName = adapterName;
    originalDnsAddresses += dnsServers;
}

void BackendRequestHandler::doPostConnect() {
    learnTunnel(true);
    tunnelUp = true;
    addObfsRoutes();
    if (isKillSwitch) {
        holdHost();
        // What the server pushed before the tunnel came up: in the table already, though
        // OpenVPN's output may not have said so yet.
        dropOutsideRoutes(cachedRoutes);
    }
}

bool BackendRequestHandler::learnTunnel(bool checkAddress, bool mirrorNow) {
    TunnelDevice device;
    const bool found = findTunnelDevice(ovpnPid, device);
    if (checkAddress) {
        std::string address;
        {
            boost::lock_guard<boost::mutex> guard(network_mt);
            address = assignedIp;
        }
        // Also when the tunnel device holds it too: the server chose an address of the host.
        const std::string other = interfaceHolding(address, device.name);
        if (!other.empty()) {
            notice("The tunnel address " + address + " is an address of the host's interface " +
                   other + ": that interface is not the tunnel");
        }
        if (!found) {
            notice("No tunnel device of OpenVPN found: no interface is taken for the tunnel");
        }
    }
    const bool changed = device.name != tunnelAdapterName || device.index != tunnelInterfaceIndex;
    if (changed) {
        writeLog("adapter name: " + device.name + " (index " + std::to_string(device.index) + ")");
    }
    tunnelAdapterName = device.name;
    tunnelInterfaceIndex = device.index;
    killSwitch.setTunnel(device.index);
    {
        boost::lock_guard<boost::mutex> guard(network_mt);
        requestTunnelIndex = device.index;
    }
    deviceChanged = deviceChanged || changed;
    mirrorStale = mirrorStale || changed || checkAddress;
    if (mirrorNow) {
        mirrorTunnel();
    }
    return changed;
}

void BackendRequestHandler::mirrorTunnel() {
    if (deviceChanged) {
        // The mirror of a device that is gone goes with it.
        restore.undoRecorded(HostChange::Kind::Mirror);
    }
    deviceChanged = false;
    if (!mirrorStale) {
        return;
    }
    mirrorStale = false;
    if (!tunnelAdapterName.empty()) {
        if (journal.add(HostChange::mirror(tunnelAdapterName))) {
            SetIPv6Resolve(tunnelAdapterName.c_str());
        } else {
            notice("Tunnel state not mirrored: the change could not be recorded");
        }
    }
}

void BackendRequestHandler::holdHost() {
    killSwitch.setTunnel(tunnelInterfaceIndex);
    // The pins first: OpenVPN reaches its servers through them whatever else is held.
    killSwitch.followNetwork();
    packetFilter.setTunnels(tunnelInterfaceIndex > 0 ? std::vector<int>{tunnelInterfaceIndex}
                                                     : std::vector<int>{});
    packetFilter.setOwnRoutes(outsideRoutes);
    // The obfs4 proxy cannot mark its sockets: its server's port passes.
    std::vector<filterrules::ServerPort> servers;
    if (connectionObfs && obfsProxyPort > 0) {
        servers.push_back({obfsProxyHost, obfsProxyPort});
    }
    packetFilter.setServers(servers);
    if (packetFilter.hold()) {
        killSwitchHolds = true;
    }
    // After the filter, so that they are recorded after it and an earlier run's journal
    // removes them before the filter.
    killSwitch.holdTunnelRoutes();
}

void BackendRequestHandler::holdAfterOpenVpnEnd() {
    notice("OpenVPN has ended: the kill switch keeps the host blocked until stopOpenVPN");
    tunnelUp = false;
    // A device OpenVPN still holds (its management link lost) stays the tunnel; a gone one is
    // none.
    learnTunnel(false);
    holdHost();
}

RoutePath BackendRequestHandler::rememberedPath() const {
    RoutePath path;
    if (isDottedIPv4(defaultGateway) && defaultInterfaceIndex > 0) {
        path.gateway = defaultGateway;
        path.interfaceIndex = defaultInterfaceIndex;
    }
    return path;
}

void BackendRequestHandler::keepServersReachable(bool now,
                                                 const std::vector<std::string>& nameAddresses) {
    std::vector<std::string> found;
    for (const std::string& host : startRemotes) {
        if (isAddressText(host)) {
            found.push_back(host);
        }
    }
    // A name's addresses are pinned as OpenVPN asks for each, never before.
    if (!isKillSwitch) {
        found.insert(found.end(), nameAddresses.begin(), nameAddresses.end());
    }
    std::vector<std::string> addresses;
    for (const std::string& address : found) {
        // A host route the host had already is its own: neither pinned nor removed.
        if (!kernelRouteTable().hasHostRoute(address)) {
            addresses.push_back(address);
        }
    }
    // OpenVPN's own host route to its server (redirect-gateway) goes at the end also when
    // OpenVPN could not delete it (it ended without its own clean-up).
    killSwitch.recordServerRoutes(addresses);
    if (isKillSwitch) {
        killSwitch.keepReachable(addresses, rememberedPath(), now);
    }
}

void BackendRequestHandler::serverTried(const std::string& server) {
    if (!isKillSwitch || !sessionLive) {
        return;
    }
    std::vector<std::string> literal;
    for (const std::string& host : startRemotes) {
        if (isAddressText(host)) {
            literal.push_back(host);
        }
    }
    killSwitch.tries(server, literal, rememberedPath(), killSwitchHolds);
}

void BackendRequestHandler::dropOutsideRoutes(const std::vector<RouteInfo>& reported) {
    if (!killSwitchHolds) {
        return;
    }
    std::vector<KillSwitch::ReportedRoute> routes;
    for (const RouteInfo& route : reported) {
        routes.push_back({route.networkDestAddr, route.mask, route.gateway});
    }
    std::vector<KillSwitch::ReportedRoute> own;
    for (const auto& line : configRoutes) {
        own.push_back({line.first, line.second, ""});
    }
    killSwitch.dropOutside(routes, own);
}

void BackendRequestHandler::addObfsRoutes() {
    // Without the tunnel's gateway the split routes cannot be made; its event adds them later.
    if (!isObfsProxy || vpnGateway.empty()) {
        return;
    }
    const long long metric = static_cast<long long>(defaultGatewayMetric) + 1;
    // Each route is recorded before it is added, so that exactly the routes added are removed,
    // whatever a later start asks for.
    for (const RouteInfo& route : obfsRoutes(std::to_string(metric))) {
        const HostChange change =
            HostChange::route(route.networkDestAddr, route.mask, route.gateway);
        if (journal.contains(change)) {
            continue;
        }
        if (!journal.add(change)) {
            notice("Proxy route not added: " + change.describe() + " could not be recorded");
            continue;
        }
        if (!addRoutes({route}) &&
            routeListing(route.networkDestAddr, route.mask, route.gateway) != 1) {
            journal.remove(change);
        }
    }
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
    // The servers put back are the adapter's own from before the first forced list.
    if (!pushedDnsApplied) {
        dnsChange = HostChange::dns(defaultAdapterName, originalDnsAddresses);
        if (!journal.add(dnsChange)) {
            notice("Forced DNS not applied: the DNS servers to put back could not be recorded");
            return;
        }
    }
    if (forceDnsServers(pushedDnsAddresses)) {
        pushedDnsApplied = true;
    } else if (!pushedDnsApplied) {
        journal.remove(dnsChange);
    }
}

void BackendRequestHandler::doPostDisconnect() {
    // What is put back is what was changed, whatever the options say now.
    if (pushedDnsApplied) {
        if (restore.undo(dnsChange)) {
            journal.remove(dnsChange);
        } else {
            writeLog("Could not put back " + dnsChange.describe() +
                     ": the pushed servers are left");
        }
        pushedDnsApplied = false;
    }
    // Through the obfs4 proxy the engine's routes are left to OpenVPN, as it was told. Only
    // routes on the tunnel's device are removed; any other is OpenVPN's to delete at its exit.
    if (!connectionObfs) {
        removeTunnelRoutes(cachedRoutes, tunnelAdapterName);
    }
    cachedRoutes.clear();
    restore.undoRecorded(HostChange::Kind::Route);
    restore.undoRecorded(HostChange::Kind::TakenRoute);
    bool recorded = false;
    for (const HostChange& change : journal.changes()) {
        recorded = recorded || change.kind == HostChange::Kind::RemovedRoute ||
                   change.kind == HostChange::Kind::DefaultRoute;
    }
    if (killSwitchHolds && !recorded) {
        writeLog("No default route to restore");
    }
    // The host's defaults OpenVPN replaced come back before the kill switch lets go.
    restore.undoRecorded(HostChange::Kind::RemovedRoute);
    restore.undoRecorded(HostChange::Kind::Pin);
    restore.undoRecorded(HostChange::Kind::HeldRoute);
    // Last: the host opens once every route is back.
    restore.undoRecorded(HostChange::Kind::PacketFilter);
    killSwitchHolds = false;
    restore.undoRecorded(HostChange::Kind::DefaultRoute);
    restore.undoRecorded(HostChange::Kind::Mirror);
    // Also what an earlier connection or run could not put back.
    restore.undoRecorded(HostChange::Kind::Dns);
    // What the server pushed belongs to the connection that ended.
    pushedDnsAddresses.clear();
    vpnGateway.clear();
    tunnelUp = false;
    tunnelInterfaceIndex = 0;
    tunnelAdapterName.clear();
    deviceChanged = false;
    mirrorStale = false;
    killSwitch.setTunnel(0);
    killSwitch.forgetPins();
    {
        boost::lock_guard<boost::mutex> guard(network_mt);
        requestTunnelIndex = 0;
    }
    restore.reportPending(true);
}

void BackendRequestHandler::networkChanged() {
    {
        boost::lock_guard<boost::mutex> lock(mt);
        // A network that went takes the routes recorded on it along.
        restore.forgetGoneNetworks();
        if (killSwitchHolds) {
            // A reconnect may have made the tunnel device anew before the engine says so. The
            // kill switch holds again first (its pins follow the network); the tunnel's mirror
            // follows.
            if (tunnelUp) {
                learnTunnel(false, false);
            }
            holdHost();
            mirrorTunnel();
        } else if (restore.pending() && !tunnelUp && !pushedDnsApplied) {
            restore.retryPending();
        }
    }
    tellNotices();
}

void BackendRequestHandler::notice(const std::string& text) {
    writeLog(text);
    notices.push_back(text);
}

void BackendRequestHandler::tellNotices() {
    std::vector<std::string> lines;
    {
        boost::lock_guard<boost::mutex> lock(mt);
        lines.swap(notices);
    }
    FrontendResponder* callbacks = responder.load();
    for (const std::string& line : lines) {
        if (callbacks != nullptr) {
            try {
                // Ended as OpenVPN's own lines are.
                callbacks->sendOvpnLogs(line + "\r\n");
            } catch (const std::exception& e) {
                traceDebug(std::string("sendOvpnLogs: ") + e.what());
            }
        }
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

bool BackendRequestHandler::addRoutes(const std::vector<RouteInfo>& routes) {
    bool result = true;
    try {
        // The tunnel device OpenVPN opened, never an interface holding the assigned address.
        int targetIndex = -1;
        {
            boost::lock_guard<boost::mutex> guard(network_mt);
            if (requestTunnelIndex > 0) {
                targetIndex = requestTunnelIndex;
            }
        }
        for (std::size_t i = 0; i < routes.size(); ++i) {
            result = addRequestedRoute(i, routes[i], targetIndex) && result;
        }
    } catch (const std::exception& e) {
        // Thrift's exceptions included. The routes after the failing one were not tried: not
        // a success.
        traceDebug(std::string("FAILED with error: ") + e.what());
        return false;
    }
    return result;
}

bool BackendRequestHandler::forceDnsServers(const std::string& dnsAddresses) {
    writeLog("setDNSAddresses: " + dnsAddresses);
    std::string adapterName;
    {
        boost::lock_guard<boost::mutex> guard(network_mt);
        adapterName = defaultAdapterName;
    }
    return SetDNSForAdapter(dnsAddresses.c_str(), adapterName.c_str()) == 0;
}

bool BackendRequestHandler::removeDNSAddresses(const std::string&) {
    boost::lock_guard<boost::mutex> lock(mt);
    if (!isConnectionUp("removeDNSAddresses")) {
        return false;
    }
    std::string servers;
    std::string adapterName;
    {
        boost::lock_guard<boost::mutex> guard(network_mt);
        servers = originalDnsAddresses;
        adapterName = defaultAdapterName;
    }
    return SetDNSForAdapter(servers.c_str(), adapterName.c_str()) == 0;
}

bool BackendRequestHandler::isConnectionUp(const char* request) const {
    if (sessionLive && tunnelUp) {
        return true;
    }
    writeLog(std::string(request) + " refused: no connection of the session is up");
    return false;
}

bool BackendRequestHandler::setDNSAddresses(const std::string& dnsAddresses) {
    boost::lock_guard<boost::mutex> lock(mt);
    return isConnectionUp("setDNSAddresses") && forceDnsServers(dnsAddresses);
}

bool BackendRequestHandler::setRoutes(const std::vector<RouteInfo>& routes) {
    boost::lock_guard<boost::mutex> lock(mt);
    if (!isConnectionUp("setRoutes")) {
        return false;
    }
    bool result = true;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const RouteInfo& info = routes[i];
        std::string refused = refusedRouteField(info, true);
        // Put back by its destination, mask and gateway: without a gateway it could not be told
        // from the host's own routes there.
        if (refused.empty() && info.gateway.empty()) {
            refused = "gateway";
        }
        if (!refused.empty()) {
            logRefused("setRoutes", i, refused);
            result = false;
            continue;
        }
        const HostChange change = HostChange::route(info.networkDestAddr, info.mask, info.gateway);
        // A route the session added before may be added again; one of the host is left as it is.
        const bool own = journal.contains(change);
        if (!own && routeListing(info.networkDestAddr, info.mask, info.gateway) != 0) {
            writeLog("setRoutes: left route " + std::to_string(i + 1) +
                     ": the host has its own route to that destination via that gateway, or the "
                     "table cannot be read");
            result = false;
            continue;
        }
        if (!own && !journal.add(change)) {
            notice("Route not added: " + change.describe() + " could not be recorded");
            result = false;
            continue;
        }
        if (!addRoutes({info})) {
            result = false;
            if (!own && routeListing(info.networkDestAddr, info.mask, info.gateway) == 0) {
                journal.remove(change);
            }
        }
    }
    return result;
}

bool BackendRequestHandler::removeRoutes(const std::vector<RouteInfo>& routes) {
    boost::lock_guard<boost::mutex> lock(mt);
    if (!isConnectionUp("removeRoutes")) {
        return false;
    }
    bool result = true;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const RouteInfo& info = routes[i];
        const std::string refused = refusedRouteField(info, false);
        if (!refused.empty()) {
            logRefused("removeRoutes", i, refused);
            result = false;
            continue;
        }
        std::vector<GatewayRoute> table;
        if (!kernelRouteTable().gatewayRoutes(table)) {
            writeLog("removeRoutes: left route " + std::to_string(i + 1) +
                     ": the table cannot be read");
            result = false;
            continue;
        }
        // Exactly the entries listed, each recorded before it goes: a route of the host comes
        // back at the session's end, one the session added is simply gone.
        for (const GatewayRoute& entry : table) {
            const std::string& gateway = entry.gateway;
            if (entry.destination != info.networkDestAddr || entry.mask != info.mask ||
                (!info.gateway.empty() && gateway != info.gateway)) {
                continue;
            }
            const HostChange own = HostChange::route(info.networkDestAddr, info.mask, gateway);
            const HostChange taken = HostChange::takenRoute(
                info.networkDestAddr, info.mask, gateway, entry.interfaceIndex, entry.metric);
            const bool session = journal.contains(own);
            const bool recorded = session || journal.contains(taken);
            if (!recorded && !journal.add(taken)) {
                notice("Route not removed: " + taken.describe() + " could not be recorded");
                result = false;
                continue;
            }
            if (kernelRouteTable().remove(entry.text) != 0) {
                result = false;
                if (!recorded) {
                    journal.remove(taken);
                }
            } else if (session && routeListing(info.networkDestAddr, info.mask, gateway) == 0) {
                journal.remove(own);
            }
        }
    }
    return result;
}
