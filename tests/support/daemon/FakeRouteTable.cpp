/*
 * Builds hex route texts for tests and keeps an in-memory routing table that answers the daemon's
 * route calls. Routes up to kLongestDefaultPrefix live in `table` and longer ones in `others`,
 * keyed by destination text. Routes from add live in `held` and pins in `pinned`. Changing calls
 * append to `operations`, so a test sees their order against the other recorded calls. add and
 * addPin expect `journal` to hold the change before they apply it.
 */
#include "FakeRouteTable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "Hex.h"
#include "host/HostRoutes.h"

namespace testsupport {

namespace {

// Low byte first: 300 gives the bytes 2c 01 00 00.
std::string littleEndian(unsigned value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((value >> (8 * i)) & 255);
    }
    return bytes;
}

}  // namespace

DefaultRoute defaultRoute(const std::vector<int>& interfaces, unsigned metric) {
    std::string body = std::string("\x02\x00\x00\x00\xfe\x03\x00\x01\x00\x00\x00\x00", 12);
    body += std::string("\x08\x00\x06\x00", 4) + littleEndian(metric);
    // One interface takes a single attribute; otherwise all go into one block whose two-byte
    // length, low byte first, is 4 plus 8 per interface: three interfaces give 28, and an empty
    // list gives a bare block of 4.
    if (interfaces.size() == 1) {
        body += std::string("\x08\x00\x04\x00", 4) + littleEndian(interfaces[0]);
    } else {
        const unsigned length = 4 + 8 * static_cast<unsigned>(interfaces.size());
        body += static_cast<char>(length & 255);
        body += static_cast<char>(length >> 8);
        body += std::string("\x09\x00", 2);
        for (const int index : interfaces) {
            body += std::string("\x08\x00\x00\x00", 4) + littleEndian(index);
        }
    }
    return {hexOf(body), interfaces};
}

DefaultRoute defaultRoute(const std::vector<int>& interfaces, unsigned metric,
                          const std::string& gateway) {
    DefaultRoute route = defaultRoute(interfaces, metric);
    unsigned char address[4];
    // The gateway must be IPv4 text; its four bytes follow in network order, as inet_pton writes
    // them.
    EXPECT_EQ(1, ::inet_pton(AF_INET, gateway.c_str(), address)) << gateway;
    route.text += hexOf(std::string("\x08\x00\x05\x00", 4) +
                        std::string(reinterpret_cast<char*>(address), 4));
    return route;
}

DefaultRoute splitRoute(const std::string& destination, unsigned prefix, int interface,
                        unsigned metric) {
    unsigned char address[16];
    // A colon selects IPv6, so the address takes 16 bytes and its attribute length byte is 20;
    // IPv4 gives 4 and 8.
    const bool six = destination.find(':') != std::string::npos;
    EXPECT_EQ(1, ::inet_pton(six ? AF_INET6 : AF_INET, destination.c_str(), address))
        << destination;
    const std::size_t size = six ? 16 : 4;
    std::string body = std::string(six ? "\x0a" : "\x02", 1) + static_cast<char>(prefix) +
                       std::string("\x00\x00\xfe\x03\x00\x01\x00\x00\x00\x00", 10);
    body += static_cast<char>(4 + size);
    body += std::string("\x00\x01\x00", 3) + std::string(reinterpret_cast<char*>(address), size);
    body += std::string("\x08\x00\x04\x00", 4) + littleEndian(static_cast<unsigned>(interface));
    body += std::string("\x08\x00\x06\x00", 4) + littleEndian(metric);
    return {hexOf(body), {interface}};
}

DefaultRoute splitRoute(const std::string& destination, unsigned prefix, int interface,
                        unsigned metric, const std::string& gateway) {
    DefaultRoute route = splitRoute(destination, prefix, interface, metric);
    unsigned char address[4];
    EXPECT_EQ(1, ::inet_pton(AF_INET, gateway.c_str(), address)) << gateway;
    route.text += hexOf(std::string("\x08\x00\x05\x00", 4) +
                        std::string(reinterpret_cast<char*>(address), 4));
    return route;
}

DefaultRoute defaultRoute6(const std::string& gateway, int interface, unsigned metric) {
    unsigned char address[16];
    EXPECT_EQ(1, ::inet_pton(AF_INET6, gateway.c_str(), address)) << gateway;
    std::string body = std::string("\x0a\x00\x00\x00\xfe\x03\x00\x01\x00\x00\x00\x00", 12);
    body += std::string("\x14\x00\x05\x00", 4) + std::string(reinterpret_cast<char*>(address), 16);
    body += std::string("\x08\x00\x04\x00", 4) + littleEndian(static_cast<unsigned>(interface));
    body += std::string("\x08\x00\x06\x00", 4) + littleEndian(metric);
    return {hexOf(body), {interface}};
}

bool FakeRouteTable::defaults(std::vector<DefaultRoute>& routes) {
    // An unreadable table yields an empty list and false.
    routes = readable ? table : std::vector<DefaultRoute>();
    return readable;
}

bool FakeRouteTable::all(std::vector<DefaultRoute>& routes) {
    // Unlike defaults, this fills the list even when `readable` is false: `table` first, then
    // `others` in order.
    routes = table;
    for (const auto& other : others) {
        routes.push_back(other.second);
    }
    return readable;
}

bool FakeRouteTable::routesTo(const std::string& destination, int prefix,
                              std::vector<DefaultRoute>& routes) {
    // Only `others` is searched, matching the destination key exactly and the prefix as
    // hostroutes::prefixOf reads it from the text.
    routes.clear();
    for (const auto& other : others) {
        if (other.first == destination && hostroutes::prefixOf(other.second.text) == prefix) {
            routes.push_back(other.second);
        }
    }
    return readable;
}

int FakeRouteTable::remove(const std::string& route) {
    // Recorded without the route and before the search. The first exact text match is removed from
    // `others`, then from `held`, then from `table`, and ESRCH answers a route found in none.
    operations.push_back("remove");
    const auto otherAt = std::find_if(others.begin(), others.end(), [&](const auto& other) {
        return other.second.text == route;
    });
    if (otherAt != others.end()) {
        others.erase(otherAt);
        return 0;
    }
    const auto heldAt = std::find(held.begin(), held.end(), route);
    if (heldAt != held.end()) {
        held.erase(heldAt);
        return 0;
    }
    const auto at = std::find_if(table.begin(), table.end(),
                                 [&](const DefaultRoute& entry) { return entry.text == route; });
    if (at == table.end()) {
        return ESRCH;
    }
    table.erase(at);
    return 0;
}

bool FakeRouteTable::pathTo(const std::string& address, RoutePath& path, int& prefix) {
    const auto pin = pinned.find(address);
    if (pin != pinned.end()) {
        path = pin->second;
        // A pin answers as a host route, ahead of any entry in `paths`: 32 bits without a colon,
        // 128 with one.
        prefix = address.find(':') == std::string::npos ? 32 : 128;
        return true;
    }
    const auto way = paths.find(address);
    if (way == paths.end()) {
        return false;
    }
    path = way->second;
    const auto length = prefixes.find(address);
    prefix = length == prefixes.end() ? 0 : length->second;
    return true;
}

int FakeRouteTable::add(const std::string& route) {
    operations.push_back("add " + route);
    // Recorded first, so a duplicate that answers EEXIST still shows in `operations`.
    EXPECT_TRUE(journal.contains(HostChange::heldRoute(route))) << "added before it was recorded";
    if (std::find(held.begin(), held.end(), route) != held.end()) {
        return EEXIST;
    }
    held.push_back(route);
    return 0;
}

bool FakeRouteTable::hasNetwork(const std::string& route) {
    const std::vector<int> interfaces = hostroutes::routeInterfaces(route);
    // A route with no interfaces, or with any interface listed in `gone`, has no network.
    return !interfaces.empty() && std::none_of(interfaces.begin(), interfaces.end(),
                                               [&](int index) { return gone.count(index) > 0; });
}

int FakeRouteTable::addPin(const Pin& pin) {
    operations.push_back("pin " + pin.address + " via " + pin.path.gateway);
    EXPECT_TRUE(KillSwitch::pinChange(pin, change) && journal.contains(change))
        << "pinned before it was recorded";
    // emplace never replaces, so a second pin of the same address answers EEXIST even with another
    // path.
    return pinned.emplace(pin.address, pin.path).second ? 0 : EEXIST;
}

int FakeRouteTable::removePin(const Pin& pin) {
    operations.push_back("unpin " + pin.address + " via " + pin.path.gateway);
    const auto at = pinned.find(pin.address);
    // Exactly that route: a link-local gateway is one on each interface.
    if (at == pinned.end() || at->second.gateway != pin.path.gateway ||
        at->second.interfaceIndex != pin.path.interfaceIndex) {
        return ESRCH;
    }
    pinned.erase(at);
    return 0;
}

hostroutes::Restore FakeRouteTable::restore(const std::string& route, long long expiresIn,
                                            int& error) {
    operations.push_back("restore " + route);
    // A route in `refused` returns its stored outcome and error before the table is looked at;
    // `error` is written only on that path.
    const auto refusal = refused.find(route);
    if (refusal != refused.end()) {
        error = refusal->second.error;
        return refusal->second.outcome;
    }
    // An exact text already in `table` counts as Present; otherwise it is appended with its
    // interfaces and `expiresIn`.
    if (std::any_of(table.begin(), table.end(),
                    [&](const DefaultRoute& entry) { return entry.text == route; })) {
        return hostroutes::Restore::Present;
    }
    table.push_back({route, hostroutes::routeInterfaces(route), expiresIn});
    return hostroutes::Restore::Added;
}

int FakeRouteTable::addGatewayRoute(const GatewayRoute& route) {
    in_addr destination{};
    in_addr mask{};
    in_addr gateway{};
    if (::inet_pton(AF_INET, route.destination.c_str(), &destination) != 1 ||
        ::inet_pton(AF_INET, route.mask.c_str(), &mask) != 1 ||
        ::inet_pton(AF_INET, route.gateway.c_str(), &gateway) != 1) {
        return EINVAL;
    }
    const std::uint32_t bits = ntohl(mask.s_addr);
    unsigned prefix = 0;
    while (prefix < 32 && (bits & (0x80000000u >> prefix)) != 0) {
        ++prefix;
    }
    if (bits != (prefix == 0 ? 0 : 0xffffffffu << (32 - prefix))) {
        return EINVAL;
    }
    destination.s_addr &= mask.s_addr;
    char text[INET_ADDRSTRLEN] = {};
    const std::string network = ::inet_ntop(AF_INET, &destination, text, sizeof text);
    // Recorded only after the texts pass, so EINVAL leaves no entry while ENETUNREACH does.
    operations.push_back("route " + network + "/" + std::to_string(prefix) + " via " +
                         route.gateway);
    int interface = route.interfaceIndex;
    // Without an interface index, the gateway's entry in `links` supplies it.
    if (interface <= 0) {
        const auto link = links.find(route.gateway);
        if (link == links.end()) {
            return ENETUNREACH;
        }
        interface = link->second;
    }
    const DefaultRoute added = splitRoute(network, prefix, interface, route.metric, route.gateway);
    // The same destination, prefix and metric name one slot, so a repeat replaces the entry
    // instead of adding a second.
    const auto sameSlot = [&](const DefaultRoute& entry) {
        return hostroutes::destinationTextOf(entry.text) == network &&
               hostroutes::prefixOf(entry.text) == static_cast<int>(prefix) &&
               hostroutes::metricOf(entry.text) == route.metric;
    };
    // Short prefixes go to `table`, where defaults() and interfacesLeft() see them; longer ones go
    // to `others`.
    if (prefix <= hostroutes::kLongestDefaultPrefix) {
        const auto at = std::find_if(table.begin(), table.end(), sameSlot);
        if (at != table.end()) {
            *at = added;
        } else {
            table.push_back(added);
        }
        return 0;
    }
    const auto at = std::find_if(others.begin(), others.end(),
                                 [&](const auto& other) { return sameSlot(other.second); });
    if (at != others.end()) {
        at->second = added;
    } else {
        others.emplace_back(network, added);
    }
    return 0;
}

// One set per `table` entry, in table order; `others` and `held` are not included.
std::vector<std::set<int>> FakeRouteTable::interfacesLeft() const {
    std::vector<std::set<int>> left;
    for (const DefaultRoute& route : table) {
        left.emplace_back(route.interfaces.begin(), route.interfaces.end());
    }
    return left;
}

}  // namespace testsupport
