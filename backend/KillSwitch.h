#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ConfigCheck.h"
#include "HostJournal.h"
#include "RouteTable.h"

// The kill switch's decisions on the routing table: which default routes it takes away (every
// one that does not leave only through the tunnel device, learned from the kernel), which host
// routes it keeps so that OpenVPN can still reach its servers ("pins"), and when a pin follows
// the network. Each change is recorded in the journal before it is made; what is put back at the
// end is the restore's (HostRestore.h). Not thread-safe: the handler calls it with mt held.
class KillSwitch {
public:
    KillSwitch(RouteTable& table, HostJournal& journal,
               std::function<void(const std::string&)> notice);
    KillSwitch(const KillSwitch&) = delete;
    KillSwitch& operator=(const KillSwitch&) = delete;

    // The tunnel device's interface index (0: no tunnel now). A default route whose only way
    // out is this interface is never removed.
    void setTunnel(int index) { tunnelIndex = index; }
    int tunnel() const { return tunnelIndex; }

    // Records every default route of the table (both families, every metric, all next hops)
    // outside the tunnel, then deletes them; all or nothing when one cannot be recorded. The
    // pins are made first. True when every such route was recorded (the kill switch is on; a
    // route the kernel refused to delete is told as a notice); false, with a notice, when the
    // table could not be read or a route could not be recorded (then none is removed).
    // `appearing`: the kill switch holds already, so what is new appeared during the session
    // (recorded as the session's own: one a family and interface, not put back over the routes
    // from before it).
    bool sweep(bool appearing = false);
    // Records every default route outside the tunnel without removing it, so that the end puts
    // back any that OpenVPN replaced; false, with nothing new recorded, when the table cannot be
    // read or a route cannot be recorded.
    bool recordDefaults();

    // The addresses OpenVPN may connect to, IPv4 and IPv6: each gets its path now (through the
    // tunnel is not a path: then the path of a pin of the same family, else `fallback` for
    // IPv4, else the way of the newest default route of the family the kill switch took away)
    // and is pinned at the next sweep, or at once when `now`. Addresses that are not IPv4 or
    // IPv6 texts are left out; an IPv4-mapped IPv6 address is its IPv4 address.
    void keepReachable(const std::vector<std::string>& addresses, const RoutePath& fallback,
                       bool now);
    // Records, without adding it, the host route through the way the kernel takes now to each
    // IPv4 address off the link, so that one OpenVPN adds there is removed at the end.
    void recordServerRoutes(const std::vector<std::string>& addresses);
    // The pins in place or planned.
    const std::vector<Pin>& pins() const { return planned; }
    // Forgets the pins; the handler puts back what the journal holds.
    void forgetPins() { planned.clear(); }
    // After a change of the network: a pin whose way out changed is moved to the new path, one
    // that is gone is added again.
    void followNetwork();

    // The journal's record of a pin (a host route added by the daemon, either family); false
    // when the pin has no gateway of its address's family or no interface (no pin is then made).
    static bool pinChange(const Pin& pin, HostChange& change);

private:
    // The default routes outside the tunnel, recorded (newly with the next sweep's number) in
    // `recorded` when not yet known, in one journal write; false, with nothing recorded, when the
    // table cannot be read (with a notice when `tell`) or one cannot be recorded.
    bool recordOutside(std::vector<std::string>& routes, std::vector<HostChange>& recorded,
                       bool tell, bool appearing);
    // Records and adds one pin; false when it could not be recorded or the kernel refused it.
    bool place(const Pin& pin);
    // The way out (gateway and interface) of the newest default route of `family` the journal
    // holds as removed; false when there is none with a gateway outside the tunnel.
    bool removedWay(int family, RoutePath& path) const;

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

// The server address of one of OpenVPN's own output lines "<timestamp> ... link remote:
// [AF_INET]a.b.c.d:port" (or [AF_INET6]); "" for any other line. Only the text right after
// OpenVPN's own timestamp is read, so a server's words elsewhere in a line name nothing.
std::string linkRemoteOf(const std::string& line);

// The IPv4 and IPv6 addresses of `host` (an address, or a name the resolver knows now).
std::vector<std::string> addressesOf(const std::string& host);
