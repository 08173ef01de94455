// The interface list and its lookups, read from a namespace built for the test and compared with
// what `ip -j addr`, `ip -j link` and `ip -j route` show of it.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "IpJson.h"
#include "IsolatedNamespace.h"
#include "RecordText.h"
#include "Shell.h"
#include "bridges/NativeRouteManagerAPI.h"
#include "management/osx/OSXRouteManager.h"

namespace {

using testsupport::describe;
using testsupport::IsolatedNamespace;
using testsupport::runOrFail;
using testsupport::uniqueName;

// Checks OSXRouteManager's interface list, its lookups by name, index and address, its
// availability states, get_macDefaultGateway and getIpAddr against `ip` output from a namespace
// the test builds. `Interfaces` names and builds the links. `withInterfaces` runs a test body in a
// fresh namespace holding them, with this three-server resolver file. `expectedTable` rebuilds the
// expected list lines from `ip -j`, so order and fields are compared line for line. Lists come
// back holding DNS arrays that the tests release themselves.
const char kThreeServers[] = "nameserver 10.53.0.1\nnameserver 10.53.0.2\nnameserver 10.53.0.3\n";

// The interfaces of the test namespace besides `lo`.
struct Interfaces {
    std::string two = uniqueName("two");       // up, two IPv4 addresses, two default routes
    std::string twoPeer = uniqueName("twp");   // up, no address
    std::string six = uniqueName("six");       // up, IPv6 only
    std::string sixPeer = uniqueName("sxp");   // up, no address
    std::string down = uniqueName("dwn");      // down, one IPv4 address
    std::string downPeer = uniqueName("dwp");  // down, no address
    std::string sixDown = uniqueName("s6d");   // down, IPv6 only
    std::string sixDownPeer = uniqueName("s6p");
    std::string tun = uniqueName("tun");  // up, one IPv4 address, a default route

    // Links first, then addresses, then links up, then routes: each gateway lies in a subnet added
    // above, on a link that is up by then. `down`, `downPeer`, `sixDown` and `sixDownPeer` are
    // never set up.
    void build() const {
        const std::string commands[] = {
            "ip link add " + two + " type veth peer name " + twoPeer,
            "ip link add " + six + " type veth peer name " + sixPeer,
            "ip link add " + down + " type veth peer name " + downPeer,
            "ip link add " + sixDown + " type veth peer name " + sixDownPeer,
            "ip tuntap add mode tun name " + tun,
            "ip addr add 10.1.0.1/24 dev " + two,
            "ip addr add 10.2.0.1/16 dev " + two,
            "ip -6 addr add 2001:db8:6::1/64 dev " + six + " nodad",
            "ip addr add 10.3.0.1/24 dev " + down,
            "ip -6 addr add 2001:db8:7::1/64 dev " + sixDown + " nodad",
            "ip addr add 10.4.0.1/24 dev " + tun,
            "ip link set " + two + " up",
            "ip link set " + twoPeer + " up",
            "ip link set " + six + " up",
            "ip link set " + sixPeer + " up",
            "ip link set " + tun + " up",
            "ip route add default via 10.1.0.254 dev " + two + " metric 10",
            "ip route add default via 10.2.0.254 dev " + two + " metric 20",
            "ip route add default via 10.4.0.9 dev " + tun + " metric 30",
            "ip route add 10.20.0.0/16 via 10.1.0.9 dev " + two,
        };
        for (const std::string& command : commands) {
            runOrFail(command);
        }
    }
};

// Runs `body` in an isolated namespace holding `Interfaces`, with three resolver servers.
void withInterfaces(const std::function<void(const Interfaces&, IsolatedNamespace&)>& body) {
    IsolatedNamespace::run([&body](IsolatedNamespace& ns) {
        const Interfaces names;
        names.build();
        // Three servers, the count the lookup tests expect in DnsArraySize.
        ns.setResolverFile(kThreeServers);
        body(names, ns);
    });
}

// Gateway of the last IPv4 route to 0.0.0.0 through `device`, in table order.
std::string ipDefaultGateway(const std::string& device) {
    // Overwritten on each match, so the result is the last matching route in table order; with no
    // match it stays "". Routes without a gateway are skipped. For `two`, metric 10 is listed
    // before metric 20, giving 10.2.0.254.
    std::string gateway;
    for (const auto& route : testsupport::ipMainRoutes(AF_INET)) {
        if (route.destination == "0.0.0.0" && route.device == device && !route.gateway.empty()) {
            gateway = route.gateway;
        }
    }
    return gateway;
}

// The list the manager must build: one line per IPv4 address, in the order `ip` shows them.
std::vector<std::string> expectedTable(const std::string& dns) {
    std::vector<std::string> lines;
    // Counts across all links, not per link: `two`'s addresses take positions 1 and 2, after lo's
    // 0.
    int index = 0;
    for (const auto& link : testsupport::ipJson("ip -j -4 addr show")) {
        const std::string name = link.second.get<std::string>("ifname");
        const std::string interfaceIndex = link.second.get<std::string>("ifindex");
        const auto addresses = link.second.get_child_optional("addr_info");
        if (!addresses) continue;
        for (const auto& address : *addresses) {
            std::ostringstream text;
            // An address without a label of its own shows the link name. The prefix becomes a
            // dotted mask, e.g. 16 gives 255.255.0.0. The remaining fields read metric 0, dhcp 0,
            // auto 0, with empty reserved and caption texts.
            text << index++ << " " << address.second.get<std::string>("label", name) << " #"
                 << interfaceIndex << " " << address.second.get<std::string>("local") << "/"
                 << testsupport::ipv4Netmask(
                        std::stoi(address.second.get<std::string>("prefixlen")))
                 << " gw '" << ipDefaultGateway(name)
                 << "' metric 0 dhcp 0 auto 0 reserved '' caption '' dns" << dns;
            lines.push_back(text.str());
        }
    }
    return lines;
}

// Takes the list by value and releases each entity's DNS array after describe has read it, so
// callers get back only texts.
std::vector<std::string> listAndRelease(std::vector<AdapterEntity> list) {
    std::vector<std::string> lines;
    for (AdapterEntity& entity : list) {
        EXPECT_NE(entity.DNS, nullptr);
        lines.push_back(describe(entity));
        ReleaseArray(entity.DNS);
    }
    return lines;
}

TEST(InterfaceListTest, OneEntityPerIpv4AddressAsIpShowsThem) {
    REQUIRE_NET_ADMIN();
    withInterfaces([](const Interfaces& names, IsolatedNamespace&) {
        const std::vector<std::string> listed =
            listAndRelease(OSXRouteManager().GetAllNetInterfaces());
        // Whole lines are compared, DNS included; the server text starts with a space because
        // expectedTable appends it straight after `dns`.
        EXPECT_EQ(listed, expectedTable(" 10.53.0.1 10.53.0.2 10.53.0.3"));

        // What the comparison must have covered.
        const auto indexes = testsupport::ipLinkIndexes();
        const std::string twoIndex = std::to_string(indexes.at(names.two));
        // Fixed prefixes catch the manager and expectedTable agreeing on a wrong table. IPv6-only
        // and address-less links must be absent, `down` must be listed though down, and both of
        // `two`'s entries must show its last default gateway.
        const std::vector<std::string> expected = {
            "0 lo #1 127.0.0.1/255.0.0.0 gw '' metric 0",
            "1 " + names.two + " #" + twoIndex + " 10.1.0.1/255.255.255.0 gw '10.2.0.254' metric 0",
            "2 " + names.two + " #" + twoIndex + " 10.2.0.1/255.255.0.0 gw '10.2.0.254' metric 0",
            "3 " + names.down + " #" + std::to_string(indexes.at(names.down)) +
                " 10.3.0.1/255.255.255.0 gw '' metric 0",
            "4 " + names.tun + " #" + std::to_string(indexes.at(names.tun)) +
                " 10.4.0.1/255.255.255.0 gw '10.4.0.9' metric 0",
        };
        ASSERT_EQ(listed.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // compare(0, n, prefix) == 0 checks that the line starts with the prefix; the DNS tail
            // is covered by the comparison above.
            EXPECT_EQ(listed[i].compare(0, expected[i].size(), expected[i]), 0)
                << listed[i] << "\nshould start with\n"
                << expected[i];
        }
    });
}

TEST(InterfaceListTest, DnsServersComeFromTheResolver) {
    REQUIRE_NET_ADMIN();
    const struct {
        const char* name;
        const char* file;
        std::vector<std::string> servers;
    } cases[] = {
        // Without nameserver lines the system resolver uses (and reports) the local host.
        {"no servers", "search example.test\n", {"127.0.0.1"}},
        {"one server", "nameserver 10.53.0.7\n", {"10.53.0.7"}},
        {"three servers", kThreeServers, {"10.53.0.1", "10.53.0.2", "10.53.0.3"}},
        {"more than the resolver keeps",
         "nameserver 10.53.0.1\nnameserver 10.53.0.2\n"
         "nameserver 10.53.0.3\nnameserver 10.53.0.4\n",
         {"10.53.0.1", "10.53.0.2", "10.53.0.3"}},
        // Each slot is read as an IPv4 address, whatever the server's family.
        {"an IPv6 server",
         "nameserver 10.53.0.1\nnameserver 2001:db8::53\n",
         {"10.53.0.1", "0.0.0.0"}},
    };
    IsolatedNamespace::run([&cases](IsolatedNamespace& ns) {
        // A second address on lo makes two entities, so the test can check that each has its own
        // DNS array.
        runOrFail("ip addr add 10.5.0.1/24 dev lo");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ns.setResolverFile(c.file);
            std::vector<AdapterEntity> list = OSXRouteManager().GetAllNetInterfaces();
            ASSERT_EQ(list.size(), 2u);
            for (AdapterEntity& entity : list) {
                ASSERT_NE(entity.DNS, nullptr);
                std::vector<std::string> servers;
                for (int i = 0; i < entity.DnsArraySize; ++i) {
                    servers.push_back(to_string(entity.DNS[i]));
                }
                EXPECT_EQ(servers, c.servers);
                ReleaseArray(entity.DNS);
            }
            // Each entity holds a separate array, which the per-entity ReleaseArray above relies
            // on.
            EXPECT_NE(list[0].DNS, list[1].DNS);
        }
    });
}

TEST(InterfaceLookupTest, AvailabilityByName) {
    REQUIRE_NET_ADMIN();
    withInterfaces([](const Interfaces& names, IsolatedNamespace&) {
        const struct {
            std::string name;
            int status;
        } cases[] = {
            {"lo", AdapterStatus::AVAILABLE},
            {names.two, AdapterStatus::AVAILABLE},
            {names.tun, AdapterStatus::AVAILABLE},
            {names.down, AdapterStatus::DISCONNECTED},     // IPv4, down
            {names.six, AdapterStatus::DISCONNECTED},      // no IPv4, up
            {names.twoPeer, AdapterStatus::DISCONNECTED},  // no address, up
            {names.sixDown, AdapterStatus::DISABLED},      // no IPv4, down
            {names.downPeer, AdapterStatus::DISABLED},     // no address, down
            {"nope0", -1},
            {names.two.substr(0, names.two.size() - 1), -1},  // names compare whole
        };
        OSXRouteManager manager;
        // The cases show the rule: an up link with IPv4 is AVAILABLE, a down link without IPv4 is
        // DISABLED, and either one alone is DISCONNECTED. A name that matches no link still
        // returns 0 but sets status -1.
        for (const auto& c : cases) {
            // 77 is outside every expected status, so a status the call never wrote would show up
            // as 77.
            AdapterStatus status = static_cast<AdapterStatus>(77);
            EXPECT_EQ(manager.GetNetAdapterAvailability(to_wstring(c.name), status), 0) << c.name;
            EXPECT_EQ(static_cast<int>(status), c.status) << c.name;
        }
        AdapterStatus untouched = static_cast<AdapterStatus>(77);
        // Only the empty name returns -1, and it leaves the status as it was.
        EXPECT_EQ(manager.GetNetAdapterAvailability(L"", untouched), -1);
        EXPECT_EQ(static_cast<int>(untouched), 77);
    });
}

TEST(InterfaceLookupTest, ByNameIndexAndAddress) {
    REQUIRE_NET_ADMIN();
    withInterfaces([](const Interfaces& names, IsolatedNamespace&) {
        const auto indexes = testsupport::ipLinkIndexes();
        OSXRouteManager manager;

        enum By { Name, Index, Address };
        const struct {
            By by;
            std::string key;
            long result;
            std::string address;  // of the entity found
            int position;
        } cases[] = {
            {Name, names.two, 0, "10.1.0.1", 1},
            {Name, names.tun, 0, "10.4.0.1", 4},
            {Name, "lo", 0, "127.0.0.1", 0},
            {Name, names.six, -1, "", 0},                                  // IPv6 only
            {Name, names.two.substr(0, names.two.size() - 1), -1, "", 0},  // partial name
            {Index, std::to_string(indexes.at(names.two)), 0, "10.1.0.1", 1},
            {Index, std::to_string(indexes.at(names.down)), 0, "10.3.0.1", 3},
            {Index, std::to_string(indexes.at(names.six)), -1, "", 0},
            {Address, "10.2.0.1", 0, "10.2.0.1", 2},
            {Address, "10.4.0.1", 0, "10.4.0.1", 4},
            {Address, "10.4.0.2", -1, "", 0},
            {Address, "10.4.0", -1, "", 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.key);
            AdapterEntity entity;
            // Zeroed, with Index 99 as a marker, so a failed lookup can be seen to have written
            // nothing.
            std::memset(&entity, 0, sizeof entity);
            entity.Index = 99;
            long result = -2;
            switch (c.by) {
                case Name:
                    result = manager.GetNetInterfaceByID(to_wstring(c.key), entity);
                    break;
                case Index:
                    // A lookup by index also finds the down link, as long as it has an IPv4
                    // address.
                    result = manager.getNetInterfaceByIndex(std::stoi(c.key), entity);
                    break;
                case Address:
                    result = manager.getNetInterfaceByAddr(c.key, entity);
                    break;
            }
            EXPECT_EQ(result, c.result);
            if (c.result != 0) {
                EXPECT_EQ(entity.Index, 99) << "the out record is left alone";
                EXPECT_EQ(entity.DNS, nullptr);
                continue;
            }
            EXPECT_EQ(to_string(entity.IPAddress), c.address);
            EXPECT_EQ(entity.Index, c.position);
            ASSERT_NE(entity.DNS, nullptr);
            // Every found entity carries the three resolver servers in file order.
            ASSERT_EQ(entity.DnsArraySize, 3);
            EXPECT_STREQ(entity.DNS[2], L"10.53.0.3");
            ReleaseArray(entity.DNS);
        }
    });
}

TEST(DefaultGatewayOfInterfaceTest, LastDefaultRouteThroughTheInterface) {
    REQUIRE_NET_ADMIN();
    withInterfaces([](const Interfaces& names, IsolatedNamespace&) {
        const struct {
            std::string name;
            std::string gateway;
        } cases[] = {
            {names.two, "10.2.0.254"},  // the later of its two default routes
            {names.tun, "10.4.0.9"},   {"lo", ""}, {names.down, ""}, {names.six, ""}, {"nope0", ""},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(get_macDefaultGateway(c.name.c_str()), c.gateway) << c.name;
            // This check compares the helper with the intended gateway, so a bad setup is told
            // apart from a wrong result.
            EXPECT_EQ(ipDefaultGateway(c.name), c.gateway) << "the table is not as intended";
        }
        // A default route with a lower metric comes first in the table, so it is not the result.
        runOrFail("ip route add default via 10.1.0.253 dev " + names.two + " metric 5");
        // With metric 5 listed first and metric 20 still last, both sides still give 10.2.0.254.
        EXPECT_EQ(get_macDefaultGateway(names.two.c_str()), ipDefaultGateway(names.two));
        runOrFail("ip route del default via 10.2.0.254 dev " + names.two + " metric 20");
        EXPECT_EQ(get_macDefaultGateway(names.two.c_str()), "10.1.0.254");
    });
}

TEST(IpAddressTextTest, OnlyDottedIpv4TextsAreAddresses) {
    OSXRouteManager manager;
    const struct {
        const wchar_t* text;
        unsigned int address;
    } cases[] = {
        {L"10.0.0.1", htonl(0x0A000001)},
        {L"255.255.255.254", htonl(0xFFFFFFFE)},
        {L"0.0.0.0", 0},
        {L"", INADDR_NONE},
        {L"10.0.0", INADDR_NONE},
        {L"abc", INADDR_NONE},
        {L"10.0.0.1 ", INADDR_NONE},
        {L"10.0.0.256", INADDR_NONE},
    };
    for (const auto& c : cases) {
        // Results are in network byte order, hence htonl. Anything but four dotted decimal parts
        // of 0 to 255 with nothing after them gives INADDR_NONE.
        EXPECT_EQ(manager.getIpAddr(c.text), c.address) << to_string(c.text);
    }
}

}  // namespace
