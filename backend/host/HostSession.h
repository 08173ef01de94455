#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/Utilities.h"
#include "host/FilterRules.h"
#include "host/HostJournal.h"
#include "host/HostNetwork.h"
#include "host/HostRestore.h"
#include "host/KillSwitch.h"
#include "host/PacketFilter.h"
#include "host/RouteTable.h"
#include "host/TunnelDevice.h"
#include "request/BackendRequest.h"

// The session's option flags, the handler's: set by each startOpenVPN, read at each step.
struct HostOptions {
    const std::atomic<bool>& killSwitch;
    const std::atomic<bool>& obfsProxy;
    const std::atomic<bool>& forceDns;
};

// The host steps of the VPN session: what the daemon changes on the host while a connection is
// prepared, comes up and ends, and what it puts back. It decides when the kill switch holds the
// host, when that hold follows the network (a network change, a reconnect) and when it lets go,
// and what is put back in which order. Every change is recorded in the journal before it is made.
//
// Not thread-safe on its own: every member runs with the daemon's mt held by its caller, but
// those said otherwise. The texts the route and DNS requests read (the default adapter, its
// servers, the assigned address) and the tunnel's index are written with network_mt held as
// well, and addRoutes, forceDnsServers and assignedAddress read them under network_mt alone
// (with or without mt held), copied out before any library call. Lock order mt, network_mt;
// network_mt is never held while calling the library or a notice sink.
class HostSession {
public:
    // The tunnel device OpenVPN's process `pid` holds open; false when none.
    using TunnelFinder = std::function<bool(long long pid, TunnelDevice& device)>;
    using Sink = std::function<void(const std::string&)>;

    // Works on `table`, `settings` and `library`, records every change in `journal`, runs the
    // packet filter through `run` with the host's addresses from `addresses`, finds the tunnel with
    // `findTunnel`, and writes each notice to `log` as it is made. `proxyServer` is the obfs4
    // proxy's server (read with mt held).
    HostSession(RouteTable& table, HostSettings& settings, HostLibrary& library,
                HostJournal& journal, PacketFilter::Runner run, PacketFilter::Addresses addresses,
                HostOptions options, std::function<filterrules::ServerPort()> proxyServer,
                TunnelFinder findTunnel = findTunnelDevice, Sink log = writeLog);
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // startOpenVPN: the hosts of the configuration's `remote`s, its own `route` lines (network
    // and mask) and its routes through a gateway outside the tunnel (the user's split tunnel,
    // which the packet filter lets pass). When the kill switch still holds from an earlier
    // session and is on, this one's servers given as addresses are made reachable at once.
    void configure(std::vector<std::string> remotes,
                   std::vector<std::pair<std::string, std::string>> routes,
                   std::vector<filterrules::Network> outside);
    const std::vector<std::string>& remotes() const { return startRemotes; }
    // OpenVPN's process (the engine's id after its start), whose tun device is the tunnel.
    void setOpenVpnProcess(long long pid) { ovpnPid = pid; }

    // connectOpenVPN: forgets the routes and DNS servers of the connection before, then
    // doPreConnect.
    void prepare(const std::vector<std::string>& nameAddresses);
    // The tunnel's address event (also at a reconnect): remembers the address, then
    // doPostConnect.
    void tunnelAssigned(const std::string& address);
    // The address assigned last; network_mt only, with or without mt.
    std::string assignedAddress();
    bool isTunnelUp() const { return tunnelUp; }
    // The engine added a route: it is kept, and while the kill switch holds it goes when it
    // leaves outside the tunnel.
    void routeAdded(const std::string& routeText);
    // OpenVPN or the link to it has ended: the kill switch keeps holding when it holds, else the
    // host is put back.
    void openVpnEnded();
    // Whether something the daemon changed could not be put back yet.
    bool pending() const { return restore.pending(); }

    // The host-network steps; each runs with mt held by its caller, never calls the front end.
    // doPostDisconnect puts back what the daemon changed. applyPushedDns forces the pushed DNS
    // servers onto the remembered adapter; cacheRoute keeps a route the engine added. The pushed
    // DNS servers and gateway take effect also when their events come after the tunnel's: the
    // engine does not order its events.
    void doPostDisconnect();
    void applyPushedDns();
    void dnsServersPushed(const std::string& servers);
    void gatewayPushed(const std::string& gateway);
    void cacheRoute(const std::string& routeText);
    // OpenVPN names the server address it tries (its output), during a session: with the kill
    // switch, that address is pinned, and the pins of addresses a resolver gave for a name that
    // it no longer tries go (KillSwitch::tries).
    void serverTried(const std::string& server);
    // After a burst of network events: keeps the kill switch's hold, or, with no session
    // changing the host, retries what could not be put back.
    void networkChanged();

    // The route and DNS requests' work, their session checked by the caller (mt held).
    bool setRoutes(const std::vector<fw_request::RouteInfo>& routes);
    bool removeRoutes(const std::vector<fw_request::RouteInfo>& routes);
    bool removeDNSAddresses();
    // The daemon's own route and DNS steps (the requests' work without their checks); with or
    // without mt held.
    bool addRoutes(const std::vector<fw_request::RouteInfo>& routes);
    bool forceDnsServers(const std::string& dnsAddresses);

    // A line for the daemon log and the front end; the lines not taken yet.
    void notice(const std::string& text);
    std::vector<std::string> takeNotices();

private:
    // doPreConnect remembers the default route, its adapter and that adapter's manual DNS servers;
    // doPostConnect finds the tunnel adapter, mirrors its state, adds the obfs4 routes and applies
    // the kill switch.
    void doPreConnect(const std::vector<std::string>& nameAddresses);
    void doPostConnect();
    void addObfsRoutes();
    // The kill switch holds the host: its packet filter (PacketFilter.h) lets only the tunnel,
    // OpenVPN's own sockets, the links' upkeep, their private networks and the configuration's
    // split routes pass; its pins keep the servers reachable. Again at each network change while
    // it is on, so that the pins follow the network and the filter the links and the tunnel.
    void holdHost();
    // While the kill switch holds: each reported route that leaves outside the tunnel is removed
    // and the front end told, unless it is one of the configuration's own route lines or the host
    // route to a pinned server (KillSwitch::dropOutside).
    void dropOutsideRoutes(const std::vector<fw_request::RouteInfo>& reported);
    // Learns the tunnel from the kernel: the tun device OpenVPN's process holds open (never an
    // interface found by the address a server assigned), its index and addresses; mirrors it
    // when it is new (at once, or with `mirrorNow` false at the next mirrorTunnel, so that the
    // kill switch need not wait for the store). With `checkAddress`, an assigned address that
    // belongs to another interface of the host is told to the front end, and the mirror is made
    // again. Whether the device changed.
    bool learnTunnel(bool checkAddress, bool mirrorNow = true);
    // What learnTunnel left to do on the mirror: the mirror of a device that is gone is removed,
    // the current device's is made.
    void mirrorTunnel();
    // OpenVPN ended on its own while the kill switch is on: the host stays blocked (defaults
    // removed and swept, pins in place, forced DNS kept) until stopOpenVPN or the daemon's end;
    // the tunnel's mirror goes.
    void holdAfterOpenVpnEnd();
    // Keeps the servers of the latest start's configuration given as addresses reachable
    // through the kill switch (placed at once when `now`): its names' addresses are kept as
    // OpenVPN asks for them (answerRemote). Without the kill switch, records OpenVPN's own host
    // routes to them and to `nameAddresses` (the names' addresses, looked up by the caller
    // without mt).
    void keepServersReachable(bool now, const std::vector<std::string>& nameAddresses);
    // The path of the default route remembered at connect (IPv4), for pins made while it is
    // gone.
    RoutePath rememberedPath() const;
    std::vector<fw_request::RouteInfo> obfsRoutes(const std::string& metric) const;
    // Removes the reported routes that run through the tunnel's device (RouteTable::
    // removeTunnelRoutes); any other reported route is left, with a log line. The engine's reports
    // only say which routes to look at: what OpenVPN printed is not trusted to name a route of
    // the tunnel.
    void removeTunnelRoutes(const std::vector<fw_request::RouteInfo>& reported);
    // The tunnel's interface index, with network_mt held for the route requests.
    void setTunnelIndex(int index);

    // Every route the session reads or changes, the kill switch's and the restore's too.
    RouteTable& table;
    HostLibrary& library;
    HostOptions options;
    std::function<filterrules::ServerPort()> proxyServer;
    TunnelFinder findTunnel;
    Sink log;

    std::string assignedIp;  // also network_mt
    std::string defaultGateway;
    std::string pushedDnsAddresses;
    std::string vpnGateway;
    std::string defaultAdapterName;  // also network_mt
    int32_t defaultInterfaceIndex = -1;
    int32_t defaultGatewayMetric = -1;
    bool defaultAdapterAutoDns = false;
    std::vector<fw_request::RouteInfo> cachedRoutes;
    std::string originalDnsAddresses;  // also network_mt
    std::string tunnelAdapterName;
    // What the daemon changed on the host and has not put back, so that restoring does not
    // hang on option flags a later startOpenVPN may have changed. killSwitchHolds: the kill
    // switch holds the host (its routes recorded and added) until the connection ends.
    bool killSwitchHolds = false;
    // What learnTunnel left to mirrorTunnel: the device changed (its old mirror goes), the
    // mirror is to be made.
    bool deviceChanged = false;
    bool mirrorStale = false;
    // Lines for the front end not taken yet.
    std::vector<std::string> notices;
    bool pushedDnsApplied = false;
    // Between the tunnel-address event and the end of the connection.
    bool tunnelUp = false;
    // Of the connection prepared last: whether it went through the obfs4 proxy, and whether
    // the routing table could not be read then (the host's defaults were not recorded).
    bool connectionObfs = false;
    bool routeTableUnread = false;
    // The adapter and the servers the forced DNS servers replaced (while pushedDnsApplied).
    HostChange dnsChange;
    // OpenVPN's process, whose tun device is the tunnel.
    long long ovpnPid = 0;
    // The hosts of the `remote`s of the latest start's configuration, its own `route` lines, and
    // its routes through a gateway outside the tunnel.
    std::vector<std::string> startRemotes;
    std::vector<std::pair<std::string, std::string>> configRoutes;
    std::vector<filterrules::Network> outsideRoutes;
    boost::mutex network_mt;
    // Every change on the host not yet put back, also in the journal file. Thread-safe.
    HostJournal& journal;
    // The kill switch's sweep and pins over the routing table. Its tunnel index (tunnel(), 0
    // while there is none) is the session's one: written with network_mt held as well.
    KillSwitch killSwitch;
    // The kill switch's nftables table.
    PacketFilter packetFilter;
    // Puts back what the journal holds, and tells what is left pending.
    HostRestore restore;
};
