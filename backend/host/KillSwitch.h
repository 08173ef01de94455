#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gate/ConfigCheck.h"
#include "host/HostJournal.h"
#include "host/RouteTable.h"

// The kill switch's decisions on the routing table. What passes while it holds is its packet
// filter's (PacketFilter.h): here are only the routes that keep OpenVPN on its way. It keeps host
// routes ("pins") through the network the host is on now to the VPN servers OpenVPN tries, so
// that OpenVPN reaches them across a roam, and moves them when the network changes; it records
// the host's defaults so that those OpenVPN replaced are put back; and it holds the tunnel's
// broad routes as /4 pieces through the tunnel, so that no default of the host's own outranks
// the tunnel while the session runs. It removes none of the network's routes, and what it adds
// outside the tunnel is only the pins. Each change is recorded in the journal before it is made;
// what is put back at the end is the restore's (HostRestore.h). Not thread-safe: the handler
// calls it with mt held.
class KillSwitch {
public:
    KillSwitch(RouteTable& table, HostJournal& journal,
               std::function<void(const std::string&)> notice);
    KillSwitch(const KillSwitch&) = delete;
    KillSwitch& operator=(const KillSwitch&) = delete;

    // The tunnel device's interface index (0: no tunnel now). The routes that leave only
    // through it are the tunnel's.
    void setTunnel(int index) { tunnelIndex = index; }
    int tunnel() const { return tunnelIndex; }

    // Holds the tunnel's broad routes, or holds them again after a change of the network or of
    // the tunnel: for each route broader than a piece (HostRoutes.h kPiecePrefix, either family)
    // that leaves only through the tunnel device, its pieces through the same way out
    // (hostroutes::piecesOf), which a longer prefix carries past every default the host has or a
    // network brings, whatever its metric. Pieces of a tunnel that is gone, or of a route it no
    // longer has, are removed and forgotten. Every piece is recorded before it is added, in one
    // write. True when the pieces are in place; false, with a notice, when the table could not
    // be read or the pieces could not be recorded (nothing of this call is then added).
    bool holdTunnelRoutes();
    // Records every default route outside the tunnel without removing it, so that the end puts
    // back any that OpenVPN replaced; false, with nothing new recorded, when the table cannot be
    // read or a route cannot be recorded.
    bool recordDefaults();

    // The addresses OpenVPN may connect to, IPv4 and IPv6: each gets the way out of the network
    // the host is on now (wayOut) and is pinned at the next followNetwork, or at once when `now`;
    // with no way out at all, IPv4 ones take `fallback`. An address on the host's own link needs no
    // pin while it is there; it gets one when a change of the network takes it off the link.
    // Addresses that are not IPv4 or IPv6 texts are left out; an IPv4-mapped IPv6 address is its
    // IPv4 address.
    void keepReachable(const std::vector<std::string>& addresses, const RoutePath& fallback,
                       bool now);
    // OpenVPN no longer tries `address`: its pin goes now (removed, then forgotten).
    void release(const std::string& address);
    // OpenVPN names `address` as the server it tries (or talks to): it is pinned (at once when
    // `now`), and the pins of addresses not among `literal` (the configuration's remotes given as
    // addresses), which a resolver gave for a name and OpenVPN tries no longer, go.
    void tries(const std::string& address, const std::vector<std::string>& literal,
               const RoutePath& fallback, bool now);

    // A route as OpenVPN reports adding it, and a route line of the configuration: destination,
    // dotted mask and gateway ("" for none), IPv4.
    struct ReportedRoute {
        std::string destination;
        std::string mask;
        std::string gateway;
    };
    // While the tunnel is known: each reported route that leaves outside the tunnel goes, with a
    // notice (the table's routes of that destination and prefix, through that gateway when one is
    // named, that do not leave through the tunnel), unless it is one of the configuration's own
    // route lines (`own`, by network and mask) or the host route to a pinned server.
    void dropOutside(const std::vector<ReportedRoute>& reported,
                     const std::vector<ReportedRoute>& own);
    // Records, without adding it, the host route through the way the kernel takes now to each
    // IPv4 address off the link, so that one OpenVPN adds there is removed at the end.
    void recordServerRoutes(const std::vector<std::string>& addresses);
    // The pins in place or planned (a pin with no gateway: its address is on the link now).
    const std::vector<Pin>& pins() const { return planned; }
    // Forgets the pins; the handler puts back what the journal holds.
    void forgetPins() { planned.clear(); }
    // After a change of the network: each pin takes the way out of the network the host is on
    // now (moved when that way changed, added again when it is gone).
    void followNetwork();

    // The way out of the network the host is on now for `address` (of `family`): the host's own
    // route to it (neither a pin of the kill switch's nor through the tunnel; "" as gateway when
    // it is on the link), else the host's default route of its family outside the tunnel
    // (RouteTable::hostDefault); false when there is none.
    bool wayOut(const std::string& address, int family, RoutePath& path);

    // The journal's record of a pin (a host route added by the daemon, either family); false
    // when the pin has no gateway of its address's family or no interface (no pin is then made).
    static bool pinChange(const Pin& pin, HostChange& change);

private:
    // Whether the route leaves only through the tunnel device / through it among other ways.
    bool onlyThroughTunnel(const DefaultRoute& route) const;
    bool throughTheTunnel(const DefaultRoute& route) const;
    // Records and adds one pin; false when it could not be recorded or the kernel refused it.
    bool place(const Pin& pin);
    // Moves a pin in place to `to`: the new route recorded, the old one removed, the new one
    // added, the old record forgotten.
    void move(Pin& pin, const RoutePath& to);
    // The way out of the host's default route of `family` outside the tunnel
    // (RouteTable::hostDefault); false when there is none.
    bool bestDefault(int family, RoutePath& path);
    // Removes a route of the server's that leaves outside the tunnel, named `named` for the
    // notice.
    void removeOutside(const std::string& route, const std::string& named);
    // Whether `network`/`prefix` is one of the configuration's own route lines.
    static bool isOwnLine(const std::string& network, int prefix,
                          const std::vector<ReportedRoute>& own);

    RouteTable& table;
    HostJournal& journal;
    std::function<void(const std::string&)> notice;
    int tunnelIndex = 0;
    std::vector<Pin> planned;
};

// Removes the pin `change` (a HostChange::Kind::Pin) from `table` exactly as it was added: 0
// when it is gone (also when it was already, or its interface is), else the kernel's errno.
int undoPin(RouteTable& table, const HostChange& change);

// The hosts of a configuration's `remote` options, read as the option gate reads them (also
// inside <connection> blocks), in order, each once.
std::vector<std::string> remoteHosts(const std::string& configText);
// The same of a configuration the gate has read already.
std::vector<std::string> remoteHosts(const ConfigReview& review);

// The server address OpenVPN is about to try or talks to, from one of its own output lines
// "<timestamp> ... link remote: [AF_INET]a.b.c.d:port" (or [AF_INET6]) or "<timestamp>
// Attempting to establish TCP connection with [AF_INET]a.b.c.d:port" (written before it
// connects); "" for any other line. Only the text right after OpenVPN's own timestamp is read,
// so a server's words elsewhere in a line name nothing.
std::string linkRemoteOf(const std::string& line);

// The route OpenVPN names in its own output line "<timestamp> net_route_v4_add: D/P via G dev
// ..." (or net_route_v6_add), as "D/P via G" ("D/P" without a gateway); "" for any other line.
std::string routeAddOf(const std::string& line);
// Whether the line is OpenVPN's own report that the route it named last could not be added.
bool isRouteAddFailure(const std::string& line);

// Whether `host` is an IPv4 or IPv6 address text (not a name).
bool isAddressText(const std::string& host);
// Whether OpenVPN, with the kill switch, is to ask the daemon before each server it tries: when
// one of `hosts` (the configuration's remotes) is a name, which only the daemon's marked look-up
// resolves while the filter holds. Servers given as addresses are kept reachable from the start
// without asking, and each question costs OpenVPN about a second (its management loop runs on
// for a whole second after the answer has come), on every server it falls back to.
bool asksForServers(const std::vector<std::string>& hosts);
