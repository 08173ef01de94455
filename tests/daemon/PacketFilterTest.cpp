// The kill switch's packet filter: its decisions on a fake host in milliseconds (which device,
// address, port and mark pass), that its table is recorded before it is made; and in namespaces
// of the test's own with a hostile network's routes and rules, that nothing outside the tunnel
// leaves while it holds and that the replay at the next start takes it away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "FakeRouteTable.h"
#include "NetNamespace.h"
#include "Shell.h"
#include "host/FilterRules.h"
#include "host/HostNetwork.h"
#include "host/HostRestore.h"
#include "host/PacketFilter.h"
#include "host/RouteTable.h"
#include "host/SocketMark.h"

using namespace testsupport;
using filterrules::FilterInput;
using filterrules::HostAddress;
using filterrules::Network;
using filterrules::Packet;

namespace {

const int kLoopback = 1;
const int kLan = 2;
const int kCafe = 3;
const int kCarrier = 4;
const int kTunnel = 7;

// A laptop on a home LAN, a café that handed out a /5 of public space, a carrier-grade NAT link
// and the tunnel; the user routes a network and an IPv6 prefix outside the tunnel; the obfs4
// proxy's server.
FilterInput laptop() {
    FilterInput input;
    input.tunnels = {kTunnel};
    input.addresses = {
        {kLoopback, AF_INET, "127.0.0.1", 8, true}, {kLoopback, AF_INET6, "::1", 128, true},
        {kLan, AF_INET, "192.168.1.50", 24, false}, {kLan, AF_INET6, "fe80::5", 64, false},
        {kLan, AF_INET6, "fd12:3::5", 64, false},   {kLan, AF_INET6, "2001:db8:1::5", 64, false},
        {kCafe, AF_INET, "10.62.1.7", 5, false},    {kCarrier, AF_INET, "100.64.0.5", 10, false},
        {kTunnel, AF_INET, "10.8.0.6", 24, false},
    };
    input.ownRoutes = {{AF_INET, "198.51.100.0", 24}, {AF_INET6, "2001:db8:99::", 48}};
    input.servers = {{"203.0.113.9", 443}};
    input.mark = kKillSwitchMark;
    return input;
}

Packet tcp(int interfaceIndex, const std::string& destination, int port = 443) {
    Packet packet;
    packet.interfaceIndex = interfaceIndex;
    packet.family = destination.find(':') == std::string::npos ? AF_INET : AF_INET6;
    packet.destination = destination;
    packet.protocol = IPPROTO_TCP;
    packet.sourcePort = 40000;
    packet.destinationPort = port;
    return packet;
}

Packet udp(int interfaceIndex, const std::string& destination, int from, int to) {
    Packet packet = tcp(interfaceIndex, destination, to);
    packet.protocol = IPPROTO_UDP;
    packet.sourcePort = from;
    return packet;
}

Packet icmp6(int interfaceIndex, const std::string& destination, int type, int hopLimit) {
    Packet packet = tcp(interfaceIndex, destination, 0);
    packet.protocol = IPPROTO_ICMPV6;
    packet.icmpType = type;
    packet.hopLimit = hopLimit;
    return packet;
}

Packet marked(Packet packet, uint32_t mark) {
    packet.mark = mark;
    return packet;
}

Packet forwarded(Packet packet) {
    packet.forwarded = true;
    return packet;
}

Packet loopback(const std::string& destination) {
    Packet packet = tcp(kLoopback, destination);
    packet.loopback = true;
    return packet;
}

struct PacketRow {
    const char* name;
    Packet packet;
    bool passes;
};

std::ostream& operator<<(std::ostream& out, const PacketRow& row) { return out << row.name; }

class PacketDecisionTest : public ::testing::TestWithParam<PacketRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, PacketDecisionTest,
    ::testing::Values(
        PacketRow{"TheTunnel", tcp(kTunnel, "8.8.8.8"), true},
        PacketRow{"TheTunnelIpv6", tcp(kTunnel, "2001:4860::8888"), true},
        PacketRow{"Loopback", loopback("127.0.0.1"), true},
        // Whatever route sends it there: a DHCP /4, an ip rule, a nexthop object.
        PacketRow{"APublicAddressThroughTheLan", tcp(kLan, "8.8.8.8"), false},
        PacketRow{"APublicIpv6AddressThroughTheLan", tcp(kLan, "2001:4860::8888"), false},
        PacketRow{"TheLansPrivateNetwork", tcp(kLan, "192.168.1.20"), true},
        PacketRow{"ItsBroadcast", udp(kLan, "192.168.1.255", 5353, 5353), true},
        PacketRow{"AnotherPrivateNetworkThroughTheLan", tcp(kLan, "192.168.7.1"), false},
        PacketRow{"TheLansNetworkThroughAnotherLink", tcp(kCafe, "192.168.1.20"), false},
        PacketRow{"AWideMasksPrivatePart", tcp(kCafe, "10.99.0.1"), true},
        PacketRow{"AWideMasksPublicPart", tcp(kCafe, "9.9.9.9"), false},
        PacketRow{"AWideMasksOwnNetwork", tcp(kCafe, "12.0.0.1"), false},
        PacketRow{"CarrierGradeNatIsNotPrivate", tcp(kCarrier, "100.64.0.1"), false},
        PacketRow{"LinkLocalIpv6", tcp(kLan, "fe80::1"), true},
        PacketRow{"TheLinksUniqueLocalNetwork", tcp(kLan, "fd12:3::1"), true},
        PacketRow{"TheLinksPublicIpv6Subnet", tcp(kLan, "2001:db8:1::1"), false},
        PacketRow{"LinkLocalIpv6ThroughALinkWithout", tcp(kCafe, "fe80::1"), false},
        PacketRow{"OpenVpnsOwnSocket", marked(tcp(kLan, "8.8.8.8"), kKillSwitchMark), true},
        PacketRow{"AnotherMark", marked(tcp(kLan, "8.8.8.8"), kKillSwitchMark + 1), false},
        PacketRow{"AMarkedForwardedPacket",
                  forwarded(marked(tcp(kLan, "8.8.8.8"), kKillSwitchMark)), false},
        PacketRow{"DhcpDiscover", udp(kCafe, "255.255.255.255", 68, 67), true},
        PacketRow{"DhcpRenewalToAServerOffTheLink", udp(kCafe, "198.18.0.67", 68, 67), true},
        PacketRow{"ToPort67FromAnUnprivilegedPort", udp(kCafe, "198.18.0.67", 40000, 67), false},
        PacketRow{"Dhcpv6", udp(kLan, "ff02::1:2", 546, 547), true},
        PacketRow{"ForwardedDhcp", forwarded(udp(kCafe, "198.18.0.67", 68, 67)), false},
        PacketRow{"NeighbourSolicitation", icmp6(kLan, "2001:db8:1::1", 135, 255), true},
        PacketRow{"RouterSolicitation", icmp6(kLan, "ff02::2", 133, 255), true},
        PacketRow{"ARoutedNeighbourMessage", icmp6(kLan, "2001:4860::8888", 135, 64), false},
        PacketRow{"MldReport", icmp6(kLan, "ff02::16", 143, 1), true},
        PacketRow{"EchoRequest", icmp6(kLan, "2001:4860::8888", 128, 64), false},
        PacketRow{"TheUsersSplitRoute", tcp(kLan, "198.51.100.7"), true},
        PacketRow{"TheUsersIpv6SplitRoute", tcp(kCafe, "2001:db8:99::1"), true},
        PacketRow{"BesideTheUsersSplitRoute", tcp(kLan, "198.51.101.7"), false},
        PacketRow{"TheProxysServer", tcp(kLan, "203.0.113.9", 443), true},
        PacketRow{"AnotherPortOfTheProxysServer", tcp(kLan, "203.0.113.9", 80), false},
        PacketRow{"UdpToTheProxysPort", udp(kLan, "203.0.113.9", 40000, 443), false},
        PacketRow{"ForwardedToTheLansNetwork", forwarded(tcp(kLan, "192.168.1.20")), true},
        PacketRow{"ForwardedOutside", forwarded(tcp(kLan, "8.8.8.8")), false}),
    [](const ::testing::TestParamInfo<PacketRow>& info) { return info.param.name; });

TEST_P(PacketDecisionTest, PassesOnlyWhatTheKillSwitchAllows) {
    const PacketRow& row = GetParam();
    EXPECT_EQ(row.passes, filterrules::passes(filterrules::rulesFor(laptop()), row.packet));
}

// While OpenVPN reconnects there is no tunnel device: only its own marked sockets leave.
TEST(PacketDecisionTest, WithoutATunnelOnlyOpenVpnsSocketsLeave) {
    FilterInput input = laptop();
    input.tunnels.clear();
    const filterrules::FilterRules rules = filterrules::rulesFor(input);
    EXPECT_FALSE(filterrules::passes(rules, tcp(kTunnel, "8.8.8.8")));
    EXPECT_TRUE(filterrules::passes(rules, marked(tcp(kLan, "8.8.8.8"), kKillSwitchMark)));
}

struct PartsRow {
    Network subnet;
    std::vector<Network> parts;
};

// A link's subnet opens only its private and link-local part: a /5 of public space handed out
// as a subnet is not a private network, nor is a carrier's shared space.
TEST(PrivatePartsTest, AreTheSubnetWithinThePrivateRanges) {
    const std::vector<PartsRow> rows = {
        {{AF_INET, "192.168.1.0", 24}, {{AF_INET, "192.168.1.0", 24}}},
        {{AF_INET, "8.0.0.0", 5}, {{AF_INET, "10.0.0.0", 8}}},
        {{AF_INET, "172.0.0.0", 8}, {{AF_INET, "172.16.0.0", 12}}},
        {{AF_INET, "100.64.0.0", 10}, {}},
        {{AF_INET, "200.0.0.0", 5}, {}},
        {{AF_INET, "169.254.0.0", 16}, {{AF_INET, "169.254.0.0", 16}}},
        {{AF_INET, "0.0.0.0", 0},
         {{AF_INET, "10.0.0.0", 8},
          {AF_INET, "172.16.0.0", 12},
          {AF_INET, "192.168.0.0", 16},
          {AF_INET, "169.254.0.0", 16}}},
        {{AF_INET6, "fe80::", 64}, {{AF_INET6, "fe80::", 64}}},
        {{AF_INET6, "2001:db8::", 64}, {}},
        {{AF_INET6, "fc00::", 6}, {{AF_INET6, "fe80::", 10}, {AF_INET6, "fc00::", 7}}},
    };
    for (const PartsRow& row : rows) {
        EXPECT_EQ(row.parts, filterrules::privatePartsOf(row.subnet))
            << row.subnet.address << "/" << row.subnet.prefix;
    }
}

// The table is recorded before it is made, made whole at each hold, and not made at all when it
// cannot be recorded; a link's networks follow the host's addresses.
TEST(PacketFilterTest, RecordsItsTableBeforeItIsMade) {
    TempDir dir{"pfilter"};
    HostJournal journal(dir.path());
    std::vector<std::string> scripts;
    std::vector<std::string> notices;
    std::string failure;
    std::vector<HostAddress> host = {{kLan, AF_INET, "192.168.1.50", 24, false}};
    bool readable = true;
    PacketFilter filter(
        journal,
        [&](const std::string& script) {
            EXPECT_TRUE(journal.contains(PacketFilter::change())) << "recorded first";
            scripts.push_back(script);
            return failure;
        },
        [&](std::vector<HostAddress>& addresses) {
            addresses = host;
            return readable;
        },
        [&](const std::string& text) { notices.push_back(text); });
    filter.setTunnels({kTunnel});
    ASSERT_TRUE(filter.hold());
    ASSERT_EQ(1u, scripts.size());
    EXPECT_EQ(filterrules::holdScript(filter.rules()), scripts[0]);
    EXPECT_TRUE(filterrules::passes(filter.rules(), tcp(kLan, "192.168.1.1")));
    EXPECT_EQ(kKillSwitchMark, filter.rules().mark);

    // A roam: the new link's network, not the old one's.
    host = {{kCafe, AF_INET, "10.62.1.7", 24, false}};
    ASSERT_TRUE(filter.hold());
    EXPECT_FALSE(filterrules::passes(filter.rules(), tcp(kLan, "192.168.1.1")));
    EXPECT_TRUE(filterrules::passes(filter.rules(), tcp(kCafe, "10.62.1.1")));
    // Addresses that cannot be read open no link.
    readable = false;
    ASSERT_TRUE(filter.hold());
    EXPECT_FALSE(filterrules::passes(filter.rules(), tcp(kCafe, "10.62.1.1")));
    EXPECT_TRUE(filterrules::passes(filter.rules(), tcp(kTunnel, "8.8.8.8")));
    EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);

    failure = "Error: Could not process rule";
    EXPECT_FALSE(filter.hold());
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ("Kill switch's packet filter not made: Error: Could not process rule", notices[0]);

    // A directory where the journal's file goes: no record can be written, nothing is made.
    TempDir other{"pfilter"};
    HostJournal unwritable(other.path());
    ASSERT_EQ(0, ::mkdir(other.file("host-changes").c_str(), 0700));
    std::ofstream(other.file("host-changes") + "/in-the-way") << "";
    std::size_t made = 0;
    PacketFilter blocked(
        unwritable,
        [&](const std::string&) {
            ++made;
            return std::string();
        },
        [](std::vector<HostAddress>&) { return true; },
        [&](const std::string& text) { notices.push_back(text); });
    EXPECT_FALSE(blocked.hold());
    EXPECT_EQ(0u, made);
    ASSERT_EQ(2u, notices.size());
    EXPECT_NE(std::string::npos, notices[1].find("could not be recorded, so none is made"))
        << notices[1];
}

// Where a TCP connection from the calling thread's namespace ends: "refused" when the host at
// `address` answered (its port is closed: the packet got there), else the errno's name.
std::string connectFrom(const std::string& address, uint32_t mark = 0) {
    const bool six = address.find(':') != std::string::npos;
    const int fd =
        ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "no socket";
    }
    if (mark != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
    sockaddr_storage peer{};
    socklen_t length = 0;
    if (six) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&peer);
        in->sin6_family = AF_INET6;
        in->sin6_port = htons(9);
        ::inet_pton(AF_INET6, address.c_str(), &in->sin6_addr);
        length = sizeof *in;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(9);
        ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        length = sizeof *in;
    }
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            // The answer, or the kernel's error, comes as an event; the bound only ends a hang.
            if (::poll(&wait, 1, 20000) != 1) {
                ::close(fd);
                return "no answer";
            }
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        }
    }
    ::close(fd);
    if (error == ECONNREFUSED) {
        return "refused";
    }
    return error == 0 ? "connected" : strerrorname_np(error);
}

// The packets the router counted that came from the laptop to an address beyond the LAN.
long long leaked(const NetNamespace& router) {
    const std::string listing = router.execOrFail("nft list counter inet count leaked");
    std::smatch found;
    const std::regex packets("packets ([0-9]+)");
    return std::regex_search(listing, found, packets) ? std::stoll(found[1]) : -1;
}

// In namespaces of the test's own: a laptop on a LAN whose network and other programs put every
// kind of route and rule there, and a tunnel. While the filter holds, nothing reaches the router
// beyond the LAN (counted on its side), every refused connection fails at once with "network
// unreachable", the tunnel and the LAN's private networks are reached, OpenVPN's marked sockets
// get through; the host's other tables and its routes are never touched; a daemon killed leaves
// the table, and the next start's replay removes it.
TEST(KernelPacketFilterTest, NothingLeavesButThroughTheTunnel) {
    if (!haveNetAdmin()) {
        GTEST_SKIP() << "needs CAP_NET_ADMIN";
    }
    NetNamespace host("pfhost");
    NetNamespace router("pfrouter");
    host.execOrFail("ip link add klan type veth peer name klanpeer netns " + router.name());
    host.execOrFail("ip link add ktun type veth peer name ktunpeer netns " + router.name());
    router.execOrFail(
        "ip link set klanpeer up && ip link set ktunpeer up && "
        "ip addr add 10.61.1.1/24 dev klanpeer && ip -6 addr add fd61::1/64 dev klanpeer nodad && "
        "ip addr add 10.8.0.1/24 dev ktunpeer && "
        "for a in 198.18.77.1 203.0.113.9 8.8.8.8 9.9.9.9 1.0.0.1 1.1.1.1; do "
        "ip addr add $a/32 dev lo; done && ip -6 addr add 2001:db8:77::1/128 dev lo && "
        "ip -6 route add default via fd61::50 && "
        "nft add table inet count && nft add counter inet count leaked && "
        "nft add chain inet count in '{ type filter hook prerouting priority -300; }' && "
        "nft add rule inet count in iifname klanpeer ip daddr != 10.61.1.0/24 counter name leaked "
        "&& nft add rule inet count in iifname klanpeer ip6 daddr != '{ fe80::/10, ff00::/8, "
        "fd61::/64 }' counter name leaked");
    host.execOrFail(
        "ip link set klan up && ip link set ktun up && ip addr add 10.61.1.50/24 dev klan && "
        "ip -6 addr add fd61::50/64 dev klan nodad && ip addr add 10.8.0.6/24 dev ktun && "
        "ip route add default via 10.61.1.1 dev klan proto dhcp src 10.61.1.50 metric 100 && "
        "ip -6 route add default via fd61::1 dev klan proto ra metric 1024 && "
        "ip route add 0.0.0.0/1 dev ktun && ip route add 128.0.0.0/1 dev ktun && "
        // What a hostile network and other programs add.
        "ip route add 192.0.0.0/4 via 10.61.1.1 dev klan proto dhcp metric 0 && "
        "ip route add 200.0.0.0/5 dev klan proto kernel && "
        "ip nexthop add id 77 via 10.61.1.1 dev klan && ip route add 8.8.8.0/24 nhid 77 && "
        "ip rule add to 9.9.9.0/24 lookup 177 pref 100 && "
        "ip route add default via 10.61.1.1 dev klan table 177 && "
        "ip route add 1.0.0.0/24 nexthop dev ktun nexthop via 10.61.1.1 dev klan && "
        "ip -6 route add 2001:db8:77::/48 via fd61::1 dev klan proto ra metric 1 && "
        // The host's own firewall.
        "nft add table inet hosts && "
        "nft add chain inet hosts out '{ type filter hook output priority 10; }' && "
        "nft add rule inet hosts out counter accept");
    const std::string state =
        "ip -4 route show table all; ip -6 route show table main; ip rule; ip nexthop; "
        "nft list table inet hosts | grep -v packets";
    const std::string before = host.execOrFail(state);
    const std::vector<std::string> outside = {"198.18.77.1", "203.0.113.9", "8.8.8.8", "9.9.9.9",
                                              "2001:db8:77::1"};
    {
        // Without the filter each of them is reached through the LAN.
        const NetNamespace::Enter inside(host);
        for (const std::string& address : outside) {
            EXPECT_EQ("refused", connectFrom(address)) << address;
        }
    }
    ASSERT_GT(leaked(router), 0);

    TempDir dir{"pfkernel"};
    {
        HostJournal journal(dir.path());
        std::vector<std::string> notices;
        const NetNamespace::Enter inside(host);
        PacketFilter filter(journal, runNftables, hostAddresses,
                            [&](const std::string& text) { notices.push_back(text); });
        filter.setTunnels({static_cast<int>(::if_nametoindex("ktun"))});
        ASSERT_TRUE(filter.hold()) << ::testing::PrintToString(notices);
        ASSERT_TRUE(filter.hold()) << "made again whole";
        EXPECT_EQ((std::vector<HostChange>{PacketFilter::change()}), journal.changes());
    }
    const long long leakedBefore = leaked(router);
    {
        const NetNamespace::Enter inside(host);
        for (const std::string& address : outside) {
            EXPECT_EQ("ENETUNREACH", connectFrom(address)) << address;
        }
        const std::string split = connectFrom("1.0.0.1");
        EXPECT_TRUE(split == "refused" || split == "ENETUNREACH") << split;
        EXPECT_EQ("refused", connectFrom("1.1.1.1")) << "through the tunnel";
        EXPECT_EQ("refused", connectFrom("10.61.1.1")) << "the LAN's private network";
        EXPECT_EQ("refused", connectFrom("fd61::1")) << "the LAN's unique local network";
    }
    EXPECT_EQ(leakedBefore, leaked(router));
    {
        const NetNamespace::Enter inside(host);
        EXPECT_EQ("refused", connectFrom("198.18.77.1", kKillSwitchMark));
    }
    EXPECT_GT(leaked(router), leakedBefore) << "OpenVPN's own socket leaves";

    // The daemon was killed: the host stays blocked until the next start puts it back.
    EXPECT_NE(std::string::npos, host.execOrFail("nft list tables").find("inet quillon"));
    {
        const NetNamespace::Enter inside(host);
        HostRestore::replayLeftover(dir.path(), kernelRouteTable(), librarySettings());
        EXPECT_EQ("refused", connectFrom("198.18.77.1"));
    }
    EXPECT_EQ(std::string::npos, host.execOrFail("nft list tables").find("quillon"));
    EXPECT_EQ(before, host.execOrFail(state));
    EXPECT_FALSE(HostJournal(dir.path()).changes().size() > 0);
}

}  // namespace
