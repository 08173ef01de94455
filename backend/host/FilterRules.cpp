// The packet filter's decisions and their nftables text.
#include "host/FilterRules.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace filterrules {

// holdScript and removeScript both address the table as "inet " followed by this name, so the
// daemon's rules can be replaced or dropped as one unit.
const char* const kTableName = "quillon";

namespace {

using Bytes = std::array<unsigned char, 16>;

// The address bytes of `text` of `family` (IPv4 in the first four); false when it is none.
bool bytesOf(int family, const std::string& text, Bytes& bytes) {
    // Zeroing first matters because inet_pton fills only four bytes for IPv4. The other twelve
    // then stay zero, so whole-array comparisons in holds work for both families, and so does
    // masking up to bit 127.
    bytes.fill(0);
    return (family == AF_INET || family == AF_INET6) && text.find('\0') == std::string::npos &&
           ::inet_pton(family, text.c_str(), bytes.data()) == 1;
}

// Any family other than AF_INET counts as 128 bits.
int bitsOf(int family) { return family == AF_INET ? 32 : 128; }

// `bytes` with every bit after the first `prefix` cleared.
Bytes masked(Bytes bytes, int prefix) {
    for (int bit = prefix; bit < 128; ++bit) {
        bytes[static_cast<std::size_t>(bit / 8)] &=
            static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    }
    return bytes;
}

// inet_ntop writes canonical text, for example "fe80:0::" becomes "fe80::". Networks built through
// networkOf therefore compare equal by their strings, which addOnce and the server match in passes
// rely on.
std::string textOf(int family, const Bytes& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes.data(), text, sizeof text);
    return text;
}

// Whether `outer` holds all of `inner`.
bool holds(const Network& outer, const Network& inner) {
    Bytes a;
    Bytes b;
    return outer.family == inner.family && outer.prefix <= inner.prefix &&
           bytesOf(outer.family, outer.address, a) && bytesOf(inner.family, inner.address, b) &&
           masked(b, outer.prefix) == masked(a, outer.prefix);
}

const Network kPrivateRanges[] = {
    {AF_INET, "10.0.0.0", 8},     {AF_INET, "172.16.0.0", 12}, {AF_INET, "192.168.0.0", 16},
    {AF_INET, "169.254.0.0", 16}, {AF_INET6, "fe80::", 10},    {AF_INET6, "fc00::", 7},
};

// IPv4 is tried before IPv6; `family` is written only on success.
bool isAddress(const std::string& text, int& family) {
    Bytes bytes;
    for (const int each : {AF_INET, AF_INET6}) {
        if (bytesOf(each, text, bytes)) {
            family = each;
            return true;
        }
    }
    return false;
}

// Linear search with operator==. It keeps the first occurrence and the input order, so each rule
// appears once in the scripts.
template <class T>
void addOnce(std::vector<T>& list, const T& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) {
        list.push_back(item);
    }
}

// "ip" or "ip6", the nftables word of a family.
const char* wordOf(int family) { return family == AF_INET ? "ip" : "ip6"; }

std::string networkText(const Network& network) {
    return network.address + "/" + std::to_string(network.prefix);
}

// Builds an nftables anonymous set such as "{ 3, 7 }"; chainRules calls it only when the list is
// non-empty.
std::string indexList(const std::vector<int>& indexes) {
    std::string list;
    for (const int index : indexes) {
        list += (list.empty() ? "" : ", ") + std::to_string(index);
    }
    return "{ " + list + " }";
}

// The rules of one chain; `output`: the host's own packets (the mark and the links' upkeep pass
// there only).
std::string chainRules(const FilterRules& rules, bool output) {
    // nftables tries the rules in order and the last one rejects. Anything not accepted above that
    // last rule is refused, and the chain's accept policy is never reached.
    std::string text;
    const auto rule = [&](const std::string& line) { text += "    " + line + "\n"; };
    if (output) {
        rule("oifname \"lo\" accept");
    }
    if (!rules.tunnels.empty()) {
        rule("meta oif " + indexList(rules.tunnels) + " accept");
    }
    if (output) {
        // A mark of 0 means no mark rule. A mark of 255, for example, prints as "0x000000ff", and
        // 16 bytes hold the ten characters plus NUL.
        if (rules.mark != 0) {
            char mark[16];
            std::snprintf(mark, sizeof mark, "0x%08x", rules.mark);
            rule(std::string("meta mark ") + mark + " accept");
        }
        // DHCPv4 client to server, then DHCPv6 client to server; passes tests the same port pairs.
        rule("udp sport 68 udp dport 67 accept");
        rule("udp sport 546 udp dport 547 accept");
        // Router solicitation and neighbour messages must carry hop limit 255 to be valid on a
        // link; passes checks types 133, 135 and 136 the same way.
        rule(
            "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
            "ip6 hoplimit 255 accept");
        rule(
            "icmpv6 type { mld-listener-report, mld-listener-done, mld2-listener-report } "
            "ip6 hoplimit 1 accept");
    }
    for (const LinkNetwork& link : rules.linkNetworks) {
        rule("meta oif " + std::to_string(link.interfaceIndex) + " " + wordOf(link.network.family) +
             " daddr " + networkText(link.network) + " accept");
    }
    for (const Network& route : rules.ownRoutes) {
        rule(std::string(wordOf(route.family)) + " daddr " + networkText(route) + " accept");
    }
    // rulesFor keeps a server only after isAddress succeeded, so for its rules `family` is set
    // here.
    for (const ServerPort& server : rules.servers) {
        int family = 0;
        isAddress(server.address, family);
        rule(std::string(wordOf(family)) + " daddr " + server.address + " tcp dport " +
             std::to_string(server.port) + " accept");
    }
    // icmpx type no-route makes the host's own sockets fail with "network unreachable" at once
    // instead of waiting.
    rule("reject with icmpx type no-route");
    return text;
}

}  // namespace

bool operator==(const Network& one, const Network& other) {
    return one.family == other.family && one.address == other.address && one.prefix == other.prefix;
}

bool operator==(const ServerPort& one, const ServerPort& other) {
    return one.address == other.address && one.port == other.port;
}

bool operator==(const LinkNetwork& one, const LinkNetwork& other) {
    return one.interfaceIndex == other.interfaceIndex && one.network == other.network;
}

bool networkOf(const std::string& address, int prefix, Network& network) {
    int family = 0;
    Bytes bytes;
    if (!isAddress(address, family) || prefix < 0 || prefix > bitsOf(family) ||
        !bytesOf(family, address, bytes)) {
        return false;
    }
    network = {family, textOf(family, masked(bytes, prefix)), prefix};
    return true;
}

std::vector<Network> privatePartsOf(const Network& subnet) {
    std::vector<Network> parts;
    for (const Network& range : kPrivateRanges) {
        if (holds(range, subnet)) {
            addOnce(parts, subnet);
        } else if (holds(subnet, range)) {
            addOnce(parts, range);
        }
    }
    return parts;
}

FilterRules rulesFor(const FilterInput& input) {
    FilterRules rules;
    rules.mark = input.mark;
    for (const int index : input.tunnels) {
        if (index > 0) {
            addOnce(rules.tunnels, index);
        }
    }
    for (const HostAddress& address : input.addresses) {
        Network subnet;
        // An address is skipped if it is loopback, has no index, is on a tunnel device, has
        // unparsable text or a prefix that doesn't fit, or states a family its text isn't.
        if (address.loopback || address.interfaceIndex <= 0 ||
            std::find(rules.tunnels.begin(), rules.tunnels.end(), address.interfaceIndex) !=
                rules.tunnels.end() ||
            !networkOf(address.address, address.prefix, subnet) ||
            subnet.family != address.family) {
            continue;
        }
        for (const Network& part : privatePartsOf(subnet)) {
            addOnce(rules.linkNetworks, LinkNetwork{address.interfaceIndex, part});
        }
    }
    for (const Network& route : input.ownRoutes) {
        Network network;
        if (networkOf(route.address, route.prefix, network) && network.family == route.family) {
            addOnce(rules.ownRoutes, network);
        }
    }
    for (const ServerPort& server : input.servers) {
        Network host;
        int family = 0;
        // Using the full-length network canonicalises the server text, so passes can match it by
        // string. Ports outside 1 to 65535 are dropped.
        if (isAddress(server.address, family) && networkOf(server.address, bitsOf(family), host) &&
            server.port > 0 && server.port < 65536) {
            addOnce(rules.servers, ServerPort{host.address, server.port});
        }
    }
    return rules;
}

bool passes(const FilterRules& rules, const Packet& packet) {
    Network destination;
    // The destination is parsed as a full-length host network. Bad text, or a family that
    // disagrees with the packet, never passes.
    if (!networkOf(packet.destination, packet.family == AF_INET ? 32 : 128, destination) ||
        destination.family != packet.family) {
        return false;
    }
    // Only non-forwarded loopback traffic passes here, matching the output-only `oifname "lo"`
    // rule. Anything leaving through a tunnel device passes in either chain.
    if ((packet.loopback && !packet.forwarded) ||
        std::find(rules.tunnels.begin(), rules.tunnels.end(), packet.interfaceIndex) !=
            rules.tunnels.end()) {
        return true;
    }
    if (!packet.forwarded) {
        if (rules.mark != 0 && packet.mark == rules.mark) {
            return true;
        }
        const bool udp = packet.protocol == IPPROTO_UDP;
        if (udp && ((packet.sourcePort == 68 && packet.destinationPort == 67) ||
                    (packet.sourcePort == 546 && packet.destinationPort == 547))) {
            return true;
        }
        if (packet.family == AF_INET6 && packet.protocol == IPPROTO_ICMPV6) {
            const int type = packet.icmpType;
            if ((type == 133 || type == 135 || type == 136) && packet.hopLimit == 255) {
                return true;
            }
            if ((type == 131 || type == 132 || type == 143) && packet.hopLimit == 1) {
                return true;
            }
        }
    }
    // The link's interface must match: the same private destination reached through another link
    // falls through.
    for (const LinkNetwork& link : rules.linkNetworks) {
        if (link.interfaceIndex == packet.interfaceIndex && holds(link.network, destination)) {
            return true;
        }
    }
    for (const Network& route : rules.ownRoutes) {
        if (holds(route, destination)) {
            return true;
        }
    }
    // Only TCP matches, and only the exact canonical address and port.
    return std::any_of(rules.servers.begin(), rules.servers.end(), [&](const ServerPort& server) {
        return packet.protocol == IPPROTO_TCP && server.address == destination.address &&
               server.port == packet.destinationPort;
    });
}

// The leading "table" line creates the table if it is absent, so the delete that follows succeeds
// on the first run too. nft applies the whole file as one transaction.
std::string holdScript(const FilterRules& rules) {
    const std::string table = std::string("inet ") + kTableName;
    return "table " + table + "\n" + "delete table " + table + "\n" + "table " + table + " {\n" +
           "  chain output {\n" + "    type filter hook output priority filter; policy accept;\n" +
           chainRules(rules, true) + "  }\n" + "  chain forward {\n" +
           "    type filter hook forward priority filter; policy accept;\n" +
           chainRules(rules, false) + "  }\n" + "}\n";
}

// Uses the same create-then-delete pair, so it succeeds when no table exists.
std::string removeScript() {
    const std::string table = std::string("inet ") + kTableName;
    return "table " + table + "\n" + "delete table " + table + "\n";
}

}  // namespace filterrules
