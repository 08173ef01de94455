// The kill switch's sweep of default routes and its pins to the VPN servers.
#include "KillSwitch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <regex>

#include "ConfigCheck.h"
#include "HostRoutes.h"
#include "Utilities.h"

namespace {

// The family of an IPv4 or IPv6 address text (AF_UNSPEC for anything else) and the address in
// the one text inet_ntop gives for it, an IPv4-mapped IPv6 address as its IPv4 address, so that
// one server is one pin whatever text named it.
int canonicalAddress(const std::string& address, std::string& canonical) {
    unsigned char bytes[sizeof(in6_addr)];
    char text[INET6_ADDRSTRLEN] = {};
    canonical.clear();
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
    canonical = ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    return AF_INET6;
}

int familyOf(const std::string& address) {
    std::string canonical;
    return canonicalAddress(address, canonical);
}

bool samePath(const RoutePath& one, const RoutePath& other) {
    return one.gateway == other.gateway && one.interfaceIndex == other.interfaceIndex;
}

}  // namespace

KillSwitch::KillSwitch(RouteTable& table, HostJournal& journal,
                       std::function<void(const std::string&)> notice)
    : table(table), journal(journal), notice(std::move(notice)) {}

bool KillSwitch::recordOutside(std::vector<std::string>& routes, std::vector<HostChange>& recorded,
                               bool tell, bool appearing) {
    std::vector<DefaultRoute> found;
    if (!table.defaults(found)) {
        if (tell) {
            notice("Kill switch not engaged: the routing table could not be read");
        }
        return false;
    }
    std::vector<DefaultRoute> outside;
    for (const DefaultRoute& route : found) {
        const bool tunnelOnly = tunnelIndex != 0 && !route.interfaces.empty() &&
                                std::all_of(route.interfaces.begin(), route.interfaces.end(),
                                            [&](int index) { return index == tunnelIndex; });
        if (!tunnelOnly) {
            routes.push_back(route.text);
            outside.push_back(route);
        }
    }
    // The routes there when the kill switch begins are held to be put back; those that appear
    // while it holds are recorded too, one a family and interface (the newest replaces the one
    // before), so that a flood of advertising routers keeps the journal small.
    const long long now = static_cast<long long>(::time(nullptr));
    const std::vector<HostChange> known = journal.changes();
    long long sweepNumber = 0;
    for (const HostChange& change : known) {
        if (change.kind == HostChange::Kind::RemovedRoute) {
            sweepNumber = std::max(sweepNumber, change.number + 1);
        }
    }
    std::vector<HostChange> replaced;
    for (const DefaultRoute& route : outside) {
        const bool alreadyKnown =
            std::any_of(known.begin(), known.end(), [&](const HostChange& change) {
                return change.kind == HostChange::Kind::RemovedRoute &&
                       change.address == route.text;
            });
        if (alreadyKnown) {
            continue;
        }
        if (appearing) {
            const auto sameLink = [&](const HostChange& change) {
                return change.isNewRoute() &&
                       hostroutes::shareInterface(change.address, route.text);
            };
            std::copy_if(known.begin(), known.end(), std::back_inserter(replaced), sameLink);
            recorded.erase(std::remove_if(recorded.begin(), recorded.end(), sameLink),
                           recorded.end());
        }
        recorded.push_back(HostChange::removedRoute(
            route.text, sweepNumber, appearing, route.expiresIn > 0 ? now + route.expiresIn : 0));
    }
    // Every route recorded first, in one write, with all its attributes: a route is deleted only
    // once the journal holds it (or the newer one of its link that replaces it), and none is when
    // they cannot be recorded.
    if (!journal.update(recorded, replaced) && !recorded.empty()) {
        if (tell) {
            const std::size_t others = recorded.size() - 1;
            notice("Kill switch not engaged: " + recorded.front().describe() +
                   (others == 0 ? " could not be recorded, so it is left in place"
                                : " and " + std::to_string(others) +
                                      " other route(s) could not be recorded, so they are left "
                                      "in place"));
        }
        recorded.clear();
        return false;
    }
    return true;
}

bool KillSwitch::recordDefaults() {
    std::vector<std::string> routes;
    std::vector<HostChange> recorded;
    return recordOutside(routes, recorded, false, false);
}

bool KillSwitch::sweep(bool appearing) {
    // The pins first: once a default is gone, OpenVPN reaches its servers through them only.
    for (const Pin& pin : planned) {
        place(pin);
    }
    std::vector<std::string> routes;
    std::vector<HostChange> recorded;
    if (!recordOutside(routes, recorded, true, appearing)) {
        return false;
    }
    // All of one burst removed together, once all are recorded.
    std::vector<int> results;
    for (const std::string& route : routes) {
        results.push_back(table.remove(route));
    }
    std::vector<HostChange> notRemoved;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const int error = results[i];
        if (error == 0) {
            writeLog("Kill switch: removed " + table.describe(routes[i]));
            continue;
        }
        // Not changed by the daemon: not to be put back by it either.
        for (const HostChange& change : recorded) {
            if (change.address == routes[i]) {
                notRemoved.push_back(change);
            }
        }
        if (error != ESRCH) {
            notice("Kill switch not engaged: " + table.describe(routes[i]) +
                   " could not be removed (" + std::strerror(error) + ")");
        }
    }
    if (!notRemoved.empty()) {
        journal.removeAll(notRemoved);
    }
    return true;
}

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
        if (!table.pathTo(address, pin.path) || pin.path.interfaceIndex == 0 ||
            pin.path.interfaceIndex == tunnelIndex) {
            // Through the tunnel, or no way at all (the defaults are gone): the way of the
            // other servers of that family, else the one the caller knows (IPv4), else the
            // way of the family's default route the kill switch took away.
            const auto other = std::find_if(planned.begin(), planned.end(), [&](const Pin& known) {
                return familyOf(known.address) == family;
            });
            if (other != planned.end()) {
                pin.path = other->path;
            } else if (family == AF_INET && fallback.interfaceIndex != 0) {
                pin.path = fallback;
            } else if (!removedWay(family, pin.path)) {
                continue;
            }
        }
        // On the link itself: the link's own route reaches it, whatever happens to defaults.
        if (pin.path.gateway.empty()) {
            continue;
        }
        planned.push_back(pin);
        if (now) {
            place(pin);
        }
    }
}

bool KillSwitch::removedWay(int family, RoutePath& path) const {
    const std::vector<HostChange> changes = journal.changes();
    // The newest first: the network the host is on now.
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        RoutePath way;
        if (change->kind == HostChange::Kind::RemovedRoute &&
            hostroutes::familyOf(change->address) == family &&
            hostroutes::firstHop(change->address, way.gateway, way.interfaceIndex) &&
            !way.gateway.empty() && way.interfaceIndex != tunnelIndex) {
            path = way;
            return true;
        }
    }
    return false;
}

void KillSwitch::recordServerRoutes(const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        RoutePath path;
        if (familyOf(address) != AF_INET || !table.pathTo(address, path) ||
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

void KillSwitch::followNetwork() {
    for (Pin& pin : planned) {
        HostChange change;
        const bool recorded = pinChange(pin, change) && journal.contains(change);
        if (!recorded) {
            continue;
        }
        RoutePath now;
        // The pin itself is the way while it is in place; a way through another gateway means
        // the pin is gone (its gateway's network went) and the network has a new one.
        if (table.pathTo(pin.address, now) && now.interfaceIndex != 0 &&
            now.interfaceIndex != tunnelIndex && !now.gateway.empty() && !samePath(now, pin.path)) {
            const Pin moved{pin.address, now};
            if (place(moved)) {
                table.removePin(pin);
                journal.remove(change);
                pin = moved;
            }
            continue;
        }
        place(pin);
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

int undoPin(RouteTable& table, const HostChange& change) {
    const int error =
        table.removePin({change.address, {change.gateway, static_cast<int>(change.number)}});
    // Gone already, or its interface with it.
    return error == ESRCH || error == ENODEV ? 0 : error;
}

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

std::vector<std::string> remoteHosts(const ConfigReview& review) {
    std::vector<std::string> hosts;
    for (const std::string& host : review.remotes) {
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
            hosts.push_back(host);
        }
    }
    return hosts;
}

std::string linkRemoteOf(const std::string& line) {
    static const std::regex pattern(
        "(?:[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}|"
        "[A-Za-z]{3} [A-Za-z]{3} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})"
        "(?: us=[0-9]{1,6})? (?:UDP|TCP)v[46](?:_CLIENT)? link remote: "
        "\\[AF_INET6?\\]([0-9A-Fa-f:.]{2,45}):[0-9]{1,5}[\r\n]*");
    std::smatch groups;
    if (!std::regex_match(line, groups, pattern)) {
        return "";
    }
    // The address ends at its port's colon: an IPv6 address carries colons of its own.
    const std::string address = groups[1];
    return familyOf(address) == AF_UNSPEC ? "" : address;
}

std::vector<std::string> addressesOf(const std::string& host) {
    std::vector<std::string> addresses;
    if (host.empty() || host.find('\0') != std::string::npos) {
        return addresses;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return addresses;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr,
                        text, sizeof text);
        } else if (entry->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr,
                        text, sizeof text);
        }
        if (text[0] != '\0' &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.push_back(text);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}
