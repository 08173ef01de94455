#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The kill switch's packet filter as decisions: which outgoing and forwarded packets pass while
// it holds, built from the host's links and addresses, the tunnel's devices and the
// configuration's own routes; and the nftables transaction that makes those decisions the
// kernel's. Pure; any thread; no lock; never throws but for std::bad_alloc.
namespace filterrules {

// The daemon's own table (family inet): nothing else of the host's rules is ever touched.
extern const char* const kTableName;

// One address of the host on one of its links, as the kernel lists it.
struct HostAddress {
    int interfaceIndex = 0;
    int family = 0;       // AF_INET or AF_INET6
    std::string address;  // its text
    int prefix = 0;       // the length of the link's subnet
    bool loopback = false;
};

// A network: an address text and a prefix length, either family.
struct Network {
    int family = 0;
    std::string address;  // the network's first address, as inet_ntop writes it
    int prefix = 0;
};

bool operator==(const Network& one, const Network& other);

// A server reached outside the tunnel by a program the daemon starts that cannot mark its
// sockets (the obfs4 proxy): its address, TCP, its port.
struct ServerPort {
    std::string address;
    int port = 0;
};

bool operator==(const ServerPort& one, const ServerPort& other);

struct FilterInput {
    std::vector<int> tunnels;  // the tunnel's device indexes
    std::vector<HostAddress> addresses;
    // The configuration's own split routes: destinations the user routes outside the tunnel.
    std::vector<Network> ownRoutes;
    std::vector<ServerPort> servers;
    uint32_t mark = 0;  // the firewall mark of the sockets that pass wherever they go
};

// A private network on one link: packets to it pass through that link only.
struct LinkNetwork {
    int interfaceIndex = 0;
    Network network;
};

bool operator==(const LinkNetwork& one, const LinkNetwork& other);

struct FilterRules {
    std::vector<int> tunnels;
    std::vector<LinkNetwork> linkNetworks;
    std::vector<Network> ownRoutes;
    std::vector<ServerPort> servers;
    uint32_t mark = 0;
};

// The decisions: the tunnel's devices (those with an index); for each address of a link that is
// neither loopback nor a tunnel, its subnet intersected with each private or link-local range
// (10/8, 172.16/12, 192.168/16, 169.254/16, fe80::/10, fc00::/7), through that link, each once;
// the own routes and servers whose texts are sound addresses; the mark.
FilterRules rulesFor(const FilterInput& input);

// The intersection of `subnet` with the private and link-local ranges of its family: the
// narrower of the two where one holds the other; none where they are apart.
std::vector<Network> privatePartsOf(const Network& subnet);

// The network `address`/`prefix` (its host bits cleared); false when `address` is no address
// text or the prefix does not fit its family.
bool networkOf(const std::string& address, int prefix, Network& network);

// One packet as the filter sees it.
struct Packet {
    bool forwarded = false;
    bool loopback = false;  // it leaves through the loopback device
    int interfaceIndex = 0;
    int family = 0;
    std::string destination;
    int protocol = 0;  // IPPROTO_UDP, IPPROTO_TCP, IPPROTO_ICMPV6, ...
    int sourcePort = 0;
    int destinationPort = 0;
    int icmpType = -1;
    int hopLimit = 64;
    uint32_t mark = 0;
};

// Whether `packet` passes: through loopback or a tunnel device; marked with the mark (not
// forwarded); a link's upkeep (DHCPv4 and DHCPv6 client messages, IPv6 neighbour and router
// discovery with hop limit 255 and MLD reports with hop limit 1; not forwarded); to a link's
// private network through that link; to an own route's destination or a server's port. The
// decisions the script below makes the kernel's.
bool passes(const FilterRules& rules, const Packet& packet);

// The one nftables transaction that replaces the daemon's table with one holding `rules`
// (output and forward chains, everything else refused as "network unreachable").
std::string holdScript(const FilterRules& rules);
// The transaction that removes the daemon's table (also when there is none).
std::string removeScript();

}  // namespace filterrules
