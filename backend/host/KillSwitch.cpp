// The kill switch's routes: its record of the host's defaults, its pins to the VPN servers and
// the tunnel's pieces.
#include "host/KillSwitch.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <regex>

#include "base/Utilities.h"
#include "gate/ConfigCheck.h"
#include "host/HostRoutes.h"

namespace {

// The family of an IPv4 or IPv6 address text (AF_UNSPEC for anything else) and the address in
// the one text inet_ntop gives for it, an IPv4-mapped IPv6 address as its IPv4 address, so that
// one server is one pin whatever text named it.
int canonicalAddress(const std::string& address, std::string& canonical) {
    // Sized for an IPv6 address, so an IPv4 one fits as well.
    unsigned char bytes[sizeof(in6_addr)];
    char text[INET6_ADDRSTRLEN] = {};
    canonical.clear();
    // A text with a NUL inside would be cut at it by c_str(), and inet_pton would then read only
    // the part before it; such a text is refused as no address at all.
    if (address.find('\0') != std::string::npos) {
        return AF_UNSPEC;
    }
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        canonical = ::inet_ntop(AF_INET, bytes, text, sizeof text);
        return AF_INET;
    }
    if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
        return AF_UNSPEC;
    }
    in6_addr six;
    std::memcpy(&six, bytes, sizeof six);
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
        canonical = ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
        return AF_INET;
    }
    // inet_ntop's text is lower case and shortest, so "2001:DB8:0:0::1" and "2001:db8::1" give the
    // same canonical text.
    canonical = ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    return AF_INET6;
}

// The canonical text is thrown away; only the family is wanted.
int familyOf(const std::string& address) {
    std::string canonical;
    return canonicalAddress(address, canonical);
}

}  // namespace

KillSwitch::KillSwitch(RouteTable& table, HostJournal& journal,
                       std::function<void(const std::string&)> notice)
    : table(table), journal(journal), notice(std::move(notice)) {}

// False while there is no tunnel (index 0) and for a route with no hops; a multipath default with
// one hop on the tunnel and one on another link is not only through the tunnel.
bool KillSwitch::onlyThroughTunnel(const DefaultRoute& route) const {
    return tunnelIndex != 0 && !route.interfaces.empty() &&
           std::all_of(route.interfaces.begin(), route.interfaces.end(),
                       [&](int index) { return index == tunnelIndex; });
}

// Unlike onlyThroughTunnel, one hop on the tunnel is enough.
bool KillSwitch::throughTheTunnel(const DefaultRoute& route) const {
    return tunnelIndex != 0 && std::find(route.interfaces.begin(), route.interfaces.end(),
                                         tunnelIndex) != route.interfaces.end();
}

// Records, as RemovedRoute changes in one journal write, the default routes not wholly through the
// tunnel and not already recorded by their text. The new records share a sweep number one above
// the highest recorded; with numbers 0 and 2 in the journal they get 3. A route with a lifetime
// keeps its absolute expiry, now plus expiresIn; 0 means none. False when the table cannot be read
// or the write fails.
bool KillSwitch::recordDefaults() {
    std::vector<DefaultRoute> found;
    if (!table.defaults(found)) {
        return false;
    }
    const std::vector<HostChange> journaled = journal.changes();
    long long sweepNumber = 0;
    for (const HostChange& change : journaled) {
        if (change.kind == HostChange::Kind::RemovedRoute) {
            sweepNumber = std::max(sweepNumber, change.number + 1);
        }
    }
    const long long now = static_cast<long long>(::time(nullptr));
    std::vector<HostChange> recorded;
    for (const DefaultRoute& route : found) {
        const bool recordedAlready =
            std::any_of(journaled.begin(), journaled.end(), [&](const HostChange& change) {
                return change.kind == HostChange::Kind::RemovedRoute &&
                       change.address == route.text;
            });
        if (!onlyThroughTunnel(route) && !recordedAlready) {
            recorded.push_back(HostChange::removedRoute(
                route.text, sweepNumber, false, route.expiresIn > 0 ? now + route.expiresIn : 0));
        }
    }
    // One write; nothing when it cannot be made.
    return journal.update(recorded, {});
}

// Wants the pieces of every default route that runs only through the tunnel, each once. With no
// tunnel nothing is wanted, so every HeldRoute record is stale and goes.
bool KillSwitch::holdTunnelRoutes() {
    std::vector<std::string> wanted;
    if (tunnelIndex != 0) {
        std::vector<DefaultRoute> found;
        if (!table.defaults(found)) {
            notice("The tunnel's routes are not held: the routing table could not be read");
            return false;
        }
        for (const DefaultRoute& route : found) {
            if (!onlyThroughTunnel(route)) {
                continue;
            }
            for (const std::string& piece : hostroutes::piecesOf(route.text)) {
                if (std::find(wanted.begin(), wanted.end(), piece) == wanted.end()) {
                    wanted.push_back(piece);
                }
            }
        }
    }
    std::vector<HostChange> added;
    std::vector<HostChange> stale;
    // Held routes of the journal that are no longer wanted: their routes are removed and their
    // records dropped in the same write as the new ones.
    for (const HostChange& change : journal.changes()) {
        if (change.kind == HostChange::Kind::HeldRoute &&
            std::find(wanted.begin(), wanted.end(), change.address) == wanted.end()) {
            stale.push_back(change);
        }
    }
    for (const std::string& route : wanted) {
        const HostChange change = HostChange::heldRoute(route);
        if (!journal.contains(change)) {
            added.push_back(change);
        }
    }
    // Pieces of a tunnel that is gone (or of a route it no longer has) go first; a device that
    // went took its own with it.
    for (const HostChange& change : stale) {
        // The result is not checked: the route may already have gone with its device.
        table.remove(change.address);
    }
    if (!journal.update(added, stale)) {
        notice("The tunnel's routes are not held: they could not be recorded, so none is added");
        return false;
    }
    // Each again: a program of the network's may have deleted one.
    for (const std::string& route : wanted) {
        // Every wanted route is added, also those whose record was already there; EEXIST means it
        // is still in place.
        const int error = table.add(route);
        // No IPv6 in this kernel: nothing of that family to hold.
        if (error != 0 && error != EEXIST && error != EAFNOSUPPORT) {
            notice("The tunnel's route " + table.describe(route) + " could not be added (" +
                   std::strerror(error) + ")");
        }
    }
    return true;
}

// The host's default of that family apart from the tunnel, as the table chooses it; false when the
// table cannot be read or has none.
bool KillSwitch::bestDefault(int family, RoutePath& path) {
    std::optional<HostDefault> chosen;
    if (!table.hostDefault(family, tunnelIndex, chosen) || !chosen) {
        return false;
    }
    path = chosen->path;
    return true;
}

bool KillSwitch::wayOut(const std::string& address, int family, RoutePath& path) {
    RoutePath now;
    int prefix = -1;
    const int hostPrefix = family == AF_INET ? 32 : 128;
    // The table's route, unless it is a pin of the kill switch's (the host route of a planned
    // server) or the tunnel: those say nothing of the network the host is on now.
    if (table.pathTo(address, now, prefix) && now.interfaceIndex != 0 &&
        now.interfaceIndex != tunnelIndex) {
        const bool ownPin = prefix == hostPrefix &&
                            std::any_of(planned.begin(), planned.end(),
                                        [&](const Pin& pin) { return pin.address == address; });
        if (!ownPin) {
            path = now;
            return true;
        }
    }
    return bestDefault(family, path);
}

// Plans a pin for each address that is an IP address and not planned yet, keyed by its canonical
// text. When no way out is found, an IPv4 address takes `fallback` if that names an interface;
// otherwise it is skipped. A pin without a gateway is planned but never placed, because pinChange
// refuses an empty gateway.
void KillSwitch::keepReachable(const std::vector<std::string>& addresses, const RoutePath& fallback,
                               bool now) {
    for (const std::string& named : addresses) {
        std::string address;
        const int family = canonicalAddress(named, address);
        if (family == AF_UNSPEC || std::any_of(planned.begin(), planned.end(), [&](const Pin& pin) {
                return pin.address == address;
            })) {
            continue;
        }
        Pin pin{address, {}};
        if (!wayOut(address, family, pin.path)) {
            if (family != AF_INET || fallback.interfaceIndex == 0) {
                continue;
            }
            pin.path = fallback;
        }
        // On the link itself: the link's own route reaches it while it is there.
        planned.push_back(pin);
        if (now && !pin.path.gateway.empty()) {
            place(pin);
        }
    }
}

// Forgets the pin of `named` when it is planned. Its recorded route is removed first, and its
// record is dropped only when the removal worked; otherwise the record stays and the failure is
// logged. The plan entry goes either way.
void KillSwitch::release(const std::string& named) {
    std::string address;
    canonicalAddress(named, address);
    const auto at = std::find_if(planned.begin(), planned.end(),
                                 [&](const Pin& pin) { return pin.address == address; });
    if (at == planned.end()) {
        return;
    }
    HostChange change;
    if (pinChange(*at, change) && journal.contains(change)) {
        const int error = undoPin(table, change);
        if (error == 0) {
            journal.remove(change);
        } else {
            writeLog("Cannot remove " + change.describe() + " now: " + std::strerror(error));
        }
    }
    planned.erase(at);
}

// OpenVPN now tries `named`: it is pinned, and every other pin not among the configuration's
// `literal` addresses is released. With pins A, B and C, `named` B and `literal` holding C, only A
// goes.
void KillSwitch::tries(const std::string& named, const std::vector<std::string>& literal,
                       const RoutePath& fallback, bool now) {
    std::string address;
    if (canonicalAddress(named, address) == AF_UNSPEC) {
        return;
    }
    keepReachable({address}, fallback, now);
    std::vector<std::string> given;
    for (const std::string& host : literal) {
        std::string canonical;
        if (canonicalAddress(host, canonical) != AF_UNSPEC) {
            given.push_back(canonical);
        }
    }
    // Gathered first, because release erases from `planned` while the loop would still be walking
    // it.
    std::vector<std::string> released;
    for (const Pin& pin : planned) {
        if (pin.address != address &&
            std::find(given.begin(), given.end(), pin.address) == given.end()) {
            released.push_back(pin.address);
        }
    }
    for (const std::string& gone : released) {
        release(gone);
    }
}

namespace {

// The prefix length of a contiguous dotted IPv4 mask; -1 for anything else.
int prefixOfMask(const std::string& mask) {
    in_addr value{};
    if (mask.find('\0') != std::string::npos || ::inet_pton(AF_INET, mask.c_str(), &value) != 1) {
        return -1;
    }
    const uint32_t bits = ntohl(value.s_addr);
    const int prefix = __builtin_popcount(bits);
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    return bits == (prefix == 0 ? 0u : ~0u << (32 - prefix)) ? prefix : -1;
}

// The network of `address` under `prefix` bits, as text; "" when it is no IPv4 address.
std::string networkOf(const std::string& address, int prefix) {
    in_addr value{};
    if (address.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, address.c_str(), &value) != 1 || prefix < 0 || prefix > 32) {
        return "";
    }
    value.s_addr = htonl(ntohl(value.s_addr) & (prefix == 0 ? 0u : ~0u << (32 - prefix)));
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &value, text, sizeof text);
}

}  // namespace

// Either way the front end is told; a route that stays is left to the packet filter.
void KillSwitch::removeOutside(const std::string& route, const std::string& named) {
    if (table.remove(route) == 0) {
        notice("The server's route to " + named +
               " (pushed by the server, added by OpenVPN) leaves outside the tunnel: removed");
    } else {
        notice("The server's route to " + named +
               " (pushed by the server, added by OpenVPN) leaves outside the tunnel and could not "
               "be removed; the kill switch's packet filter refuses what it would carry");
    }
}

// A line whose mask is not contiguous gets prefix -1 and network "", so it matches no network the
// caller passes, since that network is never empty.
bool KillSwitch::isOwnLine(const std::string& network, int prefix,
                           const std::vector<ReportedRoute>& own) {
    return std::any_of(own.begin(), own.end(), [&](const ReportedRoute& line) {
        const int linePrefix = prefixOfMask(line.mask);
        return linePrefix == prefix && networkOf(line.destination, linePrefix) == network;
    });
}

// Only while a tunnel is known. For each reported IPv4 route, the table's routes to the same
// network and prefix are removed unless they run through the tunnel. When the report names a
// gateway, only routes whose first hop is that gateway are removed.
void KillSwitch::dropOutside(const std::vector<ReportedRoute>& reported,
                             const std::vector<ReportedRoute>& own) {
    if (tunnelIndex == 0) {
        return;
    }
    for (const ReportedRoute& route : reported) {
        const int prefix = prefixOfMask(route.mask);
        const std::string network = networkOf(route.destination, prefix);
        // The destination is not IPv4, or its mask is not contiguous.
        if (network.empty()) {
            continue;
        }
        const bool users = isOwnLine(network, prefix, own);
        const bool server =
            prefix == 32 && std::any_of(planned.begin(), planned.end(),
                                        [&](const Pin& pin) { return pin.address == network; });
        std::vector<DefaultRoute> found;
        // A configuration's own route line and a /32 to a planned server are kept; an unreadable
        // table leaves everything.
        if (users || server || !table.routesTo(network, prefix, found)) {
            continue;
        }
        for (const DefaultRoute& entry : found) {
            RoutePath way;
            hostroutes::firstHop(entry.text, way.gateway, way.interfaceIndex);
            if (throughTheTunnel(entry) ||
                (!route.gateway.empty() && way.gateway != route.gateway)) {
                continue;
            }
            removeOutside(entry.text, network + "/" + std::to_string(prefix) + " via " +
                                          (way.gateway.empty() ? route.gateway : way.gateway));
        }
    }
}

// For each IPv4 server address reached through an IPv4 gateway outside the tunnel, records a /32
// route via that gateway once, so that it can be removed later. A failed write is only logged.
void KillSwitch::recordServerRoutes(const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        RoutePath path;
        int prefix = -1;
        if (familyOf(address) != AF_INET || !table.pathTo(address, path, prefix) ||
            path.interfaceIndex == tunnelIndex || familyOf(path.gateway) != AF_INET) {
            continue;
        }
        // OpenVPN's own route, which is not the daemon's to match exactly: removed as any
        // route to that host via that gateway.
        const HostChange change = HostChange::route(address, "255.255.255.255", path.gateway);
        if (!journal.contains(change) && !journal.add(change)) {
            writeLog("Not recorded: " + change.describe());
        }
    }
}

// The new pin is recorded before the old one is removed, so every pin that may be in the table has
// a record. When the new pin cannot be recorded, the old one stays. The old record is dropped only
// when its route could be removed.
void KillSwitch::move(Pin& pin, const RoutePath& to) {
    const Pin moved{pin.address, to};
    HostChange oldChange;
    HostChange newChange;
    const bool placed = pinChange(pin, oldChange) && journal.contains(oldChange);
    if (!pinChange(moved, newChange)) {
        return;
    }
    if (!journal.contains(newChange) && !journal.add(newChange)) {
        notice("Route to the VPN server " + pin.address + " not moved: it could not be recorded");
        return;
    }
    // The old one first: the kernel holds one host route of a metric to an address.
    if (placed && undoPin(table, oldChange) == 0) {
        journal.remove(oldChange);
    }
    // The plan takes the new path even when adding fails; the failure is only logged.
    const int error = table.addPin(moved);
    if (error != 0 && error != EEXIST) {
        writeLog("Cannot add " + newChange.describe() + ": " + std::strerror(error));
    }
    pin = moved;
}

// For each planned pin: with no way out it is placed again where it was; on the link before and
// now, nothing is done. On the same path it is placed again in case it was deleted; newly on the
// link, it is kept; otherwise it moves to the new path.
void KillSwitch::followNetwork() {
    for (Pin& pin : planned) {
        RoutePath now;
        if (!wayOut(pin.address, familyOf(pin.address), now)) {
            // No network at all: the pin stays as it is, for the one that comes.
            place(pin);
            continue;
        }
        if (now.gateway.empty() && pin.path.gateway.empty()) {
            continue;  // still on the link
        }
        if (now == pin.path) {
            place(pin);  // added again when it went
            continue;
        }
        if (now.gateway.empty()) {
            continue;  // on the link again: the pin in place still leads there
        }
        move(pin, now);
    }
}

bool KillSwitch::pinChange(const Pin& pin, HostChange& change) {
    std::string address;
    std::string gateway;
    const int family = canonicalAddress(pin.address, address);
    if (family == AF_UNSPEC || address != pin.address ||
        canonicalAddress(pin.path.gateway, gateway) != family || gateway != pin.path.gateway ||
        pin.path.interfaceIndex <= 0) {
        return false;
    }
    change = HostChange::pin(pin.address, pin.path.gateway, pin.path.interfaceIndex);
    return true;
}

// Rebuilds the pin from the change's address and gateway, reading the interface index back from
// its number; a route that is already gone counts as removed.
int undoPin(RouteTable& table, const HostChange& change) {
    const int error =
        table.removePin({change.address, {change.gateway, static_cast<int>(change.number)}});
    // Gone already, or its interface with it.
    return error == ESRCH || error == ENODEV ? 0 : error;
}

// Recorded before it is added, so an added pin always has a record. False when it is no pin
// change, cannot be recorded, or adding fails with anything but EEXIST.
bool KillSwitch::place(const Pin& pin) {
    HostChange change;
    if (!pinChange(pin, change)) {
        return false;
    }
    if (!journal.contains(change) && !journal.add(change)) {
        notice("Route to the VPN server " + pin.address + " not kept: it could not be recorded");
        return false;
    }
    const int error = table.addPin(pin);
    return error == 0 || error == EEXIST;
}

std::vector<std::string> remoteHosts(const std::string& configText) {
    return remoteHosts(reviewConfig(configText));
}

// Keeps the first of each host in order: {"a", "b", "a"} gives {"a", "b"}.
std::vector<std::string> remoteHosts(const ConfigReview& review) {
    std::vector<std::string> hosts;
    for (const std::string& host : review.remotes) {
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
            hosts.push_back(host);
        }
    }
    return hosts;
}

// The whole line must match: a timestamp in either form, an optional us= field, a link-remote or
// TCP-attempt phrase, then the bracketed family, the address and a port. The result is the
// address, or "" when the line does not match.
std::string linkRemoteOf(const std::string& line) {
    static const std::regex pattern(
        "(?:[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}|"
        "[A-Za-z]{3} [A-Za-z]{3} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})"
        "(?: us=[0-9]{1,6})? (?:(?:UDP|TCP)v[46](?:_CLIENT)? link remote: |"
        "Attempting to establish TCP connection with )"
        "\\[AF_INET6?\\]([0-9A-Fa-f:.]{2,45}):[0-9]{1,5}[\r\n]*");
    std::smatch groups;
    if (!std::regex_match(line, groups, pattern)) {
        return "";
    }
    // The address ends at its port's colon: an IPv6 address carries colons of its own.
    const std::string address = groups[1];
    // The pattern lets through texts such as "1.2.3" or "::::"; only a real address is returned.
    return familyOf(address) == AF_UNSPEC ? "" : address;
}

namespace {

// OpenVPN's own timestamp at the start of a line, and its optional microseconds.
const char* const kTimestamp =
    "(?:[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}|"
    "[A-Za-z]{3} [A-Za-z]{3} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})"
    "(?: us=[0-9]{1,6})? ";

}  // namespace

std::string routeAddOf(const std::string& line) {
    static const std::regex pattern(std::string(kTimestamp) +
                                    "net_route_v[46]_add: ([0-9A-Fa-f:.]{2,45}/[0-9]{1,3})"
                                    "(?: via ([0-9A-Fa-f:.]{2,45}))?(?: .*)?[\r\n]*");
    std::smatch groups;
    if (!std::regex_match(line, groups, pattern)) {
        return "";
    }
    const std::string destination = groups[1];
    const std::string gateway = groups[2];
    // Only the destination's address part and the gateway are checked to be addresses.
    if (familyOf(destination.substr(0, destination.find('/'))) == AF_UNSPEC ||
        (!gateway.empty() && familyOf(gateway) == AF_UNSPEC)) {
        return "";
    }
    return gateway.empty() ? destination : destination + " via " + gateway;
}

// Only a whole line counts; the timestamp is required.
bool isRouteAddFailure(const std::string& line) {
    static const std::regex pattern(std::string(kTimestamp) +
                                    "ERROR: Linux (?:IPv6 )?route add command failed[\r\n]*");
    return std::regex_match(line, pattern);
}

bool isAddressText(const std::string& host) { return familyOf(host) != AF_UNSPEC; }

// True when any host is a name rather than an address text; an empty list gives false.
bool asksForServers(const std::vector<std::string>& hosts) {
    return std::any_of(hosts.begin(), hosts.end(),
                       [](const std::string& host) { return !isAddressText(host); });
}
