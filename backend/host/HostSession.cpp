// The session's host steps, and the route and DNS requests' work, through the routing table, the
// restore's settings and the network library (HostLibrary).
#include "host/HostSession.h"

#include <sys/socket.h>

#include <boost/thread/lock_guard.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "host/HostNetwork.h"
#include "host/HostRoutes.h"
#include "host/RouteText.h"

using fw_request::RouteInfo;

namespace {

const char* const kAnyAddress = "0.0.0.0";
const char* const kHalfMask = "128.0.0.0";
const char* const kHostMask = "255.255.255.255";

}  // namespace

HostSession::HostSession(RouteTable& table, HostSettings& settings, HostLibrary& library,
                         HostJournal& journal, PacketFilter::Runner run,
                         PacketFilter::Addresses addresses, HostOptions options,
                         std::function<filterrules::ServerPort()> proxyServer,
                         TunnelFinder findTunnel, Sink log)
    : table(table),
      library(library),
      options(options),
      proxyServer(std::move(proxyServer)),
      findTunnel(std::move(findTunnel)),
      log(std::move(log)),
      journal(journal),
      killSwitch(table, journal, [this](const std::string& text) { notice(text); }),
      packetFilter(journal, std::move(run), std::move(addresses),
                   [this](const std::string& text) { notice(text); }),
      restore(table, settings, journal, [this](const std::string& text) { notice(text); }) {}

void HostSession::configure(std::vector<std::string> remotes,
                            std::vector<std::pair<std::string, std::string>> routes,
                            std::vector<filterrules::Network> outside) {
    startRemotes = std::move(remotes);
    configRoutes = std::move(routes);
    outsideRoutes = std::move(outside);
    // The kill switch still holds from an earlier session: this one's servers are reachable
    // before OpenVPN first tries them (those given by name as OpenVPN asks for them).
    if (killSwitchHolds && options.killSwitch) {
        keepServersReachable(true, {});
    }
}

void HostSession::prepare(const std::vector<std::string>& nameAddresses) {
    cachedRoutes.clear();
    {
        boost::lock_guard<boost::mutex> guard(network_mt);
        originalDnsAddresses.clear();
    }
    doPreConnect(nameAddresses);
}

void HostSession::tunnelAssigned(const std::string& address) {
    {
        boost::lock_guard<boost::mutex> guard(network_mt);
        assignedIp = address;
    }
    doPostConnect();
}

std::string HostSession::assignedAddress() {
    boost::lock_guard<boost::mutex> guard(network_mt);
    return assignedIp;
}

void HostSession::routeAdded(const std::string& routeText) {
    cacheRoute(routeText);
    // Added again at a reconnect while the kill switch holds.
    dropOutsideRoutes({cachedRoutes.back()});
}

void HostSession::openVpnEnded() {
    // With the kill switch on, nothing leaves in the clear until the user stops.
    if (killSwitchHolds) {
        holdAfterOpenVpnEnd();
    } else {
        doPostDisconnect();
    }
}

void HostSession::setTunnelIndex(int index) {
    boost::lock_guard<boost::mutex> guard(network_mt);
    killSwitch.setTunnel(index);
}

void HostSession::doPreConnect(const std::vector<std::string>& nameAddresses) {
    bool found = false;
    {
        // The default route the kill switch takes the way out by.
        std::optional<HostDefault> route;
        // No table is not "no default route": nothing is recorded to be put back.
        routeTableUnread = !table.hostDefault(AF_INET, killSwitch.tunnel(), route);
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
    connectionObfs = options.obfsProxy;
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
        library.adapterDns(defaultInterfaceIndex, adapterName, defaultAdapterAutoDns, dnsServers);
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

void HostSession::doPostConnect() {
    learnTunnel(true);
    tunnelUp = true;
    addObfsRoutes();
    if (options.killSwitch) {
        holdHost();
        // What the server pushed before the tunnel came up: in the table already, though
        // OpenVPN's output may not have said so yet.
        dropOutsideRoutes(cachedRoutes);
    }
}

bool HostSession::learnTunnel(bool checkAddress, bool mirrorNow) {
    TunnelDevice device;
    const bool found = findTunnel(ovpnPid, device);
    if (checkAddress) {
        std::string address;
        {
            boost::lock_guard<boost::mutex> guard(network_mt);
            address = assignedIp;
        }
        // Also when the tunnel device holds it too: the server chose an address of the host.
        const std::string other = library.interfaceHolding(address, device.name);
        if (!other.empty()) {
            notice("The tunnel address " + address + " is an address of the host's interface " +
                   other + ": that interface is not the tunnel");
        }
        if (!found) {
            notice("No tunnel device of OpenVPN found: no interface is taken for the tunnel");
        }
    }
    const bool changed = device.name != tunnelAdapterName || device.index != killSwitch.tunnel();
    if (changed) {
        writeLog("adapter name: " + device.name + " (index " + std::to_string(device.index) + ")");
    }
    tunnelAdapterName = device.name;
    setTunnelIndex(device.index);
    deviceChanged = deviceChanged || changed;
    mirrorStale = mirrorStale || changed || checkAddress;
    if (mirrorNow) {
        mirrorTunnel();
    }
    return changed;
}

void HostSession::mirrorTunnel() {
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
            library.mirror(tunnelAdapterName);
        } else {
            notice("Tunnel state not mirrored: the change could not be recorded");
        }
    }
}

void HostSession::holdHost() {
    const int tunnelIndex = killSwitch.tunnel();
    // The pins first: OpenVPN reaches its servers through them whatever else is held.
    killSwitch.followNetwork();
    packetFilter.setTunnels(tunnelIndex > 0 ? std::vector<int>{tunnelIndex} : std::vector<int>{});
    packetFilter.setOwnRoutes(outsideRoutes);
    // The obfs4 proxy cannot mark its sockets: its server's port passes.
    std::vector<filterrules::ServerPort> servers;
    const filterrules::ServerPort proxy = proxyServer();
    if (connectionObfs && proxy.port > 0) {
        servers.push_back(proxy);
    }
    packetFilter.setServers(servers);
    if (packetFilter.hold()) {
        killSwitchHolds = true;
    }
    // After the filter, so that they are recorded after it and an earlier run's journal
    // removes them before the filter.
    killSwitch.holdTunnelRoutes();
}

void HostSession::holdAfterOpenVpnEnd() {
    notice("OpenVPN has ended: the kill switch keeps the host blocked until stopOpenVPN");
    tunnelUp = false;
    // A device OpenVPN still holds (its management link lost) stays the tunnel; a gone one is
    // none.
    learnTunnel(false);
    holdHost();
}

RoutePath HostSession::rememberedPath() const {
    RoutePath path;
    if (isDottedIPv4(defaultGateway) && defaultInterfaceIndex > 0) {
        path.gateway = defaultGateway;
        path.interfaceIndex = defaultInterfaceIndex;
    }
    return path;
}

void HostSession::keepServersReachable(bool now, const std::vector<std::string>& nameAddresses) {
    std::vector<std::string> found;
    for (const std::string& host : startRemotes) {
        if (isAddressText(host)) {
            found.push_back(host);
        }
    }
    // A name's addresses are pinned as OpenVPN asks for each, never before.
    if (!options.killSwitch) {
        found.insert(found.end(), nameAddresses.begin(), nameAddresses.end());
    }
    std::vector<std::string> addresses;
    for (const std::string& address : found) {
        // A host route the host had already is its own: neither pinned nor removed.
        if (!table.hasHostRoute(address)) {
            addresses.push_back(address);
        }
    }
    // OpenVPN's own host route to its server (redirect-gateway) goes at the end also when
    // OpenVPN could not delete it (it ended without its own clean-up).
    killSwitch.recordServerRoutes(addresses);
    if (options.killSwitch) {
        killSwitch.keepReachable(addresses, rememberedPath(), now);
    }
}

void HostSession::serverTried(const std::string& server) {
    if (!options.killSwitch) {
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

void HostSession::dropOutsideRoutes(const std::vector<RouteInfo>& reported) {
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

void HostSession::addObfsRoutes() {
    // Without the tunnel's gateway the split routes cannot be made; its event adds them later.
    if (!options.obfsProxy || vpnGateway.empty()) {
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
            table.listsRoute(route.networkDestAddr, route.mask, route.gateway) != 1) {
            journal.remove(change);
        }
    }
}

void HostSession::gatewayPushed(const std::string& gateway) {
    vpnGateway = gateway;
    if (tunnelUp) {
        addObfsRoutes();
    }
}

void HostSession::dnsServersPushed(const std::string& servers) {
    if (!options.forceDns) {
        return;
    }
    pushedDnsAddresses = servers;
    if (tunnelUp) {
        applyPushedDns();
    }
}

void HostSession::applyPushedDns() {
    if (!options.forceDns) {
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

void HostSession::removeTunnelRoutes(const std::vector<RouteInfo>& reported) {
    std::vector<GatewayRoute> routes;
    for (const RouteInfo& route : reported) {
        GatewayRoute named;
        named.destination = route.networkDestAddr;
        named.mask = route.mask;
        named.gateway = route.gateway;
        routes.push_back(named);
    }
    const std::vector<TunnelRouteEnd> ends = table.removeTunnelRoutes(routes, killSwitch.tunnel());
    for (std::size_t n = 0; n < ends.size(); ++n) {
        if (ends[n] == TunnelRouteEnd::NotOnTheTunnel) {
            writeLog("Left reported route " + std::to_string(n + 1) +
                     ": not a route on the tunnel's device");
        } else if (ends[n] == TunnelRouteEnd::NotRemoved) {
            writeLog("Left reported route " + std::to_string(n + 1) + ": it could not be removed");
        }
    }
}

void HostSession::doPostDisconnect() {
    // What is put back is what was changed, whatever the options say now: the journal's
    // changes, in the restore's one order (HostRestore::putBackOrder), the forced DNS servers
    // among them. Before them, the tunnel's routes OpenVPN reported, which the journal does not
    // hold. Through the obfs4 proxy the engine's routes are left to OpenVPN, as it was told. Only
    // routes on the tunnel's device are removed; any other is OpenVPN's to delete at its exit.
    if (!connectionObfs) {
        removeTunnelRoutes(cachedRoutes);
    }
    cachedRoutes.clear();
    bool recorded = false;
    for (const HostChange& change : journal.changes()) {
        recorded = recorded || change.kind == HostChange::Kind::RemovedRoute ||
                   change.kind == HostChange::Kind::DefaultRoute;
    }
    if (killSwitchHolds && !recorded) {
        writeLog("No default route to restore");
    }
    restore.undoAll();
    if (pushedDnsApplied && journal.contains(dnsChange)) {
        writeLog("Could not put back " + dnsChange.describe() + ": the pushed servers are left");
    }
    pushedDnsApplied = false;
    // The packet filter has gone with the rest, or stays recorded and is retried: either way the
    // session's hold has ended.
    killSwitchHolds = false;
    // What the server pushed belongs to the connection that ended.
    pushedDnsAddresses.clear();
    vpnGateway.clear();
    tunnelUp = false;
    tunnelAdapterName.clear();
    deviceChanged = false;
    mirrorStale = false;
    setTunnelIndex(0);
    killSwitch.forgetPins();
    restore.reportPending(true);
}

void HostSession::networkChanged() {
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

void HostSession::notice(const std::string& text) {
    log(text);
    notices.push_back(text);
}

std::vector<std::string> HostSession::takeNotices() {
    std::vector<std::string> lines;
    lines.swap(notices);
    return lines;
}

std::vector<RouteInfo> HostSession::obfsRoutes(const std::string& metric) const {
    std::vector<RouteInfo> routes(3);
    routes[0].__set_networkDestAddr(proxyServer().address);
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

void HostSession::cacheRoute(const std::string& routeText) {
    cachedRoutes.push_back(routeFromEngineText(routeText));
}

bool HostSession::addRoutes(const std::vector<RouteInfo>& routes) {
    bool result = true;
    try {
        // The tunnel device OpenVPN opened, never an interface holding the assigned address.
        int targetIndex = -1;
        {
            boost::lock_guard<boost::mutex> guard(network_mt);
            if (killSwitch.tunnel() > 0) {
                targetIndex = killSwitch.tunnel();
            }
        }
        for (std::size_t i = 0; i < routes.size(); ++i) {
            const RouteInfo& info = routes[i];
            const std::string refused = refusedRouteField(info, true);
            if (!refused.empty()) {
                logRefused("setRoutes", i, refused);
                result = false;
                continue;
            }
            writeLog("targetInterfaceIndex = " + std::to_string(targetIndex));
            // Where the kernel reaches its gateway; a route of that destination, mask and metric
            // already there is replaced.
            GatewayRoute route;
            route.destination = info.networkDestAddr;
            route.mask = info.mask;
            route.gateway = info.gateway;
            // Nine digits at most (refusedRouteField).
            long long metric = 0;
            parseDecimal(info.metric, 0, 999999999, metric);
            route.metric = static_cast<std::uint32_t>(metric);
            result = targetIndex >= 0 && table.addGatewayRoute(route) == 0 && result;
        }
    } catch (const std::exception& e) {
        // Thrift's exceptions included. The routes after the failing one were not tried: not
        // a success.
        traceDebug(std::string("FAILED with error: ") + e.what());
        return false;
    }
    return result;
}

bool HostSession::forceDnsServers(const std::string& dnsAddresses) {
    writeLog("setDNSAddresses: " + dnsAddresses);
    std::string adapterName;
    {
        boost::lock_guard<boost::mutex> guard(network_mt);
        adapterName = defaultAdapterName;
    }
    return library.setDns(dnsAddresses, adapterName);
}

bool HostSession::removeDNSAddresses() {
    std::string servers;
    std::string adapterName;
    {
        boost::lock_guard<boost::mutex> guard(network_mt);
        servers = originalDnsAddresses;
        adapterName = defaultAdapterName;
    }
    return library.setDns(servers, adapterName);
}

bool HostSession::setRoutes(const std::vector<RouteInfo>& routes) {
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
        if (!own && table.listsRoute(info.networkDestAddr, info.mask, info.gateway) != 0) {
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
            if (!own && table.listsRoute(info.networkDestAddr, info.mask, info.gateway) == 0) {
                journal.remove(change);
            }
        }
    }
    return result;
}

bool HostSession::removeRoutes(const std::vector<RouteInfo>& routes) {
    bool result = true;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const RouteInfo& info = routes[i];
        const std::string refused = refusedRouteField(info, false);
        if (!refused.empty()) {
            logRefused("removeRoutes", i, refused);
            result = false;
            continue;
        }
        // Exactly the entries listed, each recorded before it goes: a route of the host comes
        // back at the session's end, one the session added is simply gone.
        std::vector<GatewayRoute> listed;
        const bool readable = table.gatewayRoutes(listed);
        for (const GatewayRoute& entry : listed) {
            if (entry.destination != info.networkDestAddr || entry.mask != info.mask ||
                (!info.gateway.empty() && entry.gateway != info.gateway)) {
                continue;
            }
            const std::string& gateway = entry.gateway;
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
            if (table.remove(entry.text) != 0) {
                result = false;
                if (!recorded) {
                    journal.remove(taken);
                }
            } else if (session && table.listsRoute(info.networkDestAddr, info.mask, gateway) == 0) {
                journal.remove(own);
            }
        }
        if (!readable) {
            writeLog("removeRoutes: left route " + std::to_string(i + 1) +
                     ": the table cannot be read");
            result = false;
        }
    }
    return result;
}
