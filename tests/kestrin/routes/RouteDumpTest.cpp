// The platform layer's routing-table dumps, read on a namespace's real table and compared with
// what `ip -j route` shows of the same table.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "IpJson.h"
#include "IsolatedNamespace.h"
#include "NetNamespace.h"
#include "RouteTable.h"
#include "Shell.h"
#include "bsdnet/Sysctl.h"

namespace {

using testsupport::buildRouteTable;
using testsupport::IpRoute;
using testsupport::IsolatedNamespace;

// How a record or an `ip` route reads, one line each, for comparing whole tables.
std::string describe(int family, const std::string& destination, int prefixLength, int maskLength,
                     const std::string& gateway, int index, unsigned metric, int flags, int type) {
    // std::hex stays set on the stream, so the type after the flags prints in hex as well. Records
    // and `ip` routes both pass through this one format, so a difference in any field shows up as
    // a differing line.
    std::ostringstream line;
    line << (family == AF_INET ? "inet " : "inet6 ") << destination << "/" << prefixLength
         << " masklen " << maskLength << " gw " << gateway << " index " << index << " metric "
         << metric << " flags 0x" << std::hex << flags << " type " << type;
    return line.str();
}

// Asks for the size with a null buffer, then reads into a buffer one byte larger than that. A
// table that changed between the two calls shows up as a read length that differs from the queried
// size. An empty table gives size 0 and an empty vector.
std::vector<char> readDump(const int (&mib)[6]) {
    std::size_t size = 0;
    EXPECT_EQ(bsdnet::sysctl(mib, 6, nullptr, &size, nullptr, 0), 0) << std::strerror(errno);
    std::vector<char> buffer(size + 1);
    std::size_t read = buffer.size();
    EXPECT_EQ(bsdnet::sysctl(mib, 6, buffer.data(), &read, nullptr, 0), 0) << std::strerror(errno);
    EXPECT_EQ(read, size) << "size query and read disagree";
    // Drops the spare byte, so the vector holds exactly the bytes the second call wrote.
    buffer.resize(read);
    return buffer;
}

std::string addressText(const bsdnet::sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    // Copies the address into a zeroed, 8-byte-aligned buffer sized for an IPv6 socket address. A
    // trimmed address then reads zeros for the bytes it leaves out, and the casts below point at
    // aligned memory.
    alignas(8) unsigned char full[sizeof(bsdnet::sockaddr_in6)] = {};
    std::memcpy(full, address, address->sa_len);
    if (address->sa_family == bsdnet::BSD_AF_INET) {
        const auto* in = reinterpret_cast<const bsdnet::sockaddr_in*>(full);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address->sa_family == bsdnet::BSD_AF_INET6) {
        const auto* in6 = reinterpret_cast<const bsdnet::sockaddr_in6*>(full);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else if (address->sa_family == bsdnet::AF_LINK) {
        // This is the same text that expectedLines builds for a route with no gateway, so such
        // routes compare equal.
        return "link#" +
               std::to_string(reinterpret_cast<const bsdnet::sockaddr_dl*>(address)->sdl_index);
    } else {
        return "family" + std::to_string(address->sa_family);
    }
    return text;
}

// Prefix length of a trimmed mask: bytes it leaves out are zero.
int prefixOf(const bsdnet::sockaddr* mask, std::size_t addressOffset, int addressBytes) {
    // Counts every set bit rather than only the leading ones, which gives the prefix length for a
    // contiguous mask. Example: an IPv4 mask 255.128 trimmed to sa_len 6 has bytes 4 and 5 inside
    // it, giving 8 + 1 = 9. Bytes 6 and 7 lie past sa_len and read as zero.
    int bits = 0;
    for (int i = 0; i < addressBytes; ++i) {
        const std::size_t at = addressOffset + i;
        const unsigned char byte =
            at < mask->sa_len ? reinterpret_cast<const unsigned char*>(mask)[at] : 0;
        for (int bit = 7; bit >= 0; --bit) {
            bits += (byte >> bit) & 1;
        }
    }
    return bits;
}

// Walks the records with the BSD rules, checking their framing on the way.
std::vector<std::string> parseDump(const std::vector<char>& dump, std::uint8_t expectedType) {
    std::vector<std::string> lines;
    std::size_t offset = 0;
    while (offset < dump.size()) {
        bsdnet::rt_msghdr2 header;
        EXPECT_GE(dump.size() - offset, sizeof header);
        // Stopping here keeps the copy below inside the dump; the EXPECT above has already
        // recorded the failure.
        if (dump.size() - offset < sizeof header) break;
        // The header is copied out rather than cast, because a record's start within the char
        // buffer need not be aligned for the header type.
        std::memcpy(&header, dump.data() + offset, sizeof header);
        EXPECT_EQ(header.rtm_version, bsdnet::RTM_VERSION);
        EXPECT_EQ(header.rtm_type, expectedType);
        // Lengths that are multiples of 4 keep every following header 4-byte aligned.
        EXPECT_EQ(header.rtm_msglen % 4, 0);
        // Each record must carry exactly a destination, a gateway and a netmask, which are the
        // three addresses read below, in that order.
        EXPECT_EQ(header.rtm_addrs, bsdnet::RTA_DST | bsdnet::RTA_GATEWAY | bsdnet::RTA_NETMASK);
        EXPECT_LE(offset + header.rtm_msglen, dump.size());
        // A length shorter than a header could not advance the walk, and a length past the end
        // would read beyond the buffer, so either one ends the walk.
        if (header.rtm_msglen < sizeof header || offset + header.rtm_msglen > dump.size()) break;

        const char* position = dump.data() + offset + sizeof header;
        const bsdnet::sockaddr* addresses[3];
        for (auto& address : addresses) {
            address = reinterpret_cast<const bsdnet::sockaddr*>(position);
            // Each address takes its sa_len rounded up to 4, and a zero-length address still takes
            // 4. So sa_len 5 takes 8, 16 takes 16, and 0 takes 4.
            position += address->sa_len == 0 ? 4 : (address->sa_len + 3) & ~3;
        }
        // The three padded addresses must fill the record exactly, leaving nothing between the
        // last of them and the next header.
        EXPECT_EQ(position, dump.data() + offset + header.rtm_msglen);

        const bool v4 = addresses[0]->sa_family == bsdnet::BSD_AF_INET;
        // The address bytes start at offset 4 in a sockaddr_in and at offset 8 in a sockaddr_in6.
        // The mask's own sa_len is reported as its mask length, so trimming is compared too.
        const int prefix = v4 ? prefixOf(addresses[2], 4, 4) : prefixOf(addresses[2], 8, 16);
        lines.push_back(describe(v4 ? AF_INET : AF_INET6, addressText(addresses[0]), prefix,
                                 addresses[2]->sa_len, addressText(addresses[1]), header.rtm_index,
                                 header.rtm_rmx.rmx_hopcount, header.rtm_flags, header.rtm_type));
        offset += header.rtm_msglen;
    }
    return lines;
}

// The records the dump must hold for `ip`'s routes, in the same order.
std::vector<std::string> expectedLines(const std::vector<IpRoute>& routes, std::uint8_t type) {
    std::vector<std::string> lines;
    for (const IpRoute& route : routes) {
        const bool v4 = route.family == AF_INET;
        const int full = v4 ? 32 : 128;
        // Rebuilds the flags the dump must set from what `ip` shows. Every route is up. A gateway
        // adds RTF_GATEWAY, a full-length prefix adds RTF_HOST, a blackhole type adds
        // RTF_BLACKHOLE, and any protocol other than kernel or ra adds RTF_STATIC.
        int flags = bsdnet::RTF_UP;
        if (!route.gateway.empty()) flags |= bsdnet::RTF_GATEWAY;
        if (route.prefixLength == full) flags |= bsdnet::RTF_HOST;
        if (route.type == "blackhole") flags |= bsdnet::RTF_BLACKHOLE;
        if (route.protocol != "kernel" && route.protocol != "ra") flags |= bsdnet::RTF_STATIC;
        // BSD keeps a mask up to its last non-zero byte.
        const int maskLength =
            route.prefixLength == 0 ? 0 : (v4 ? 4 : 8) + (route.prefixLength + 7) / 8;
        // The record's index is 16 bits: a larger one must read as no interface, never as its
        // low bits.
        const int index = route.interfaceIndex <= 0xFFFF ? route.interfaceIndex : 0;
        // A route with no gateway is expected to name its interface the way addressText prints an
        // AF_LINK gateway, using the already capped index.
        const std::string gateway =
            route.gateway.empty() ? "link#" + std::to_string(index) : route.gateway;
        lines.push_back(describe(route.family, route.destination, route.prefixLength, maskLength,
                                 gateway, index, route.metric, flags, type));
    }
    return lines;
}

// Puts the IPv4 routes before the IPv6 ones, which is the order the dump is compared in. AF_UNSPEC
// takes both families; AF_INET or AF_INET6 takes only that one.
std::vector<IpRoute> ipTable(int family) {
    std::vector<IpRoute> routes;
    if (family != AF_INET6) {
        routes = testsupport::ipMainRoutes(AF_INET);
    }
    if (family != AF_INET) {
        const std::vector<IpRoute> v6 = testsupport::ipMainRoutes(AF_INET6);
        routes.insert(routes.end(), v6.begin(), v6.end());
    }
    return routes;
}

// One dump request, together with what its records must match.
struct DumpCase {
    const char* name;
    int family;  // in BSD numbering, 0 for all
    // operation and flags become the fifth and sixth MIB levels of the request.
    int operation;
    int flags;
    // The rtm_type every record of this dump must carry: RTM_GET2 for NET_RT_DUMP2 and RTM_GET for
    // the other operations.
    std::uint8_t type;
    int ipFamily;       // which `ip` tables to compare with (AF_UNSPEC: both)
    int requiredFlags;  // expected records must have one of these, 0: all
};

// The NET_RT_FLAGS rows pass their flag as the sixth level and filter the expected lines by that
// same flag, so only routes carrying it are compared.
const DumpCase kDumpCases[] = {
    {"every route, extended headers", 0, bsdnet::NET_RT_DUMP2, 0, bsdnet::RTM_GET2, AF_UNSPEC, 0},
    {"every route", 0, bsdnet::NET_RT_DUMP, 0, bsdnet::RTM_GET, AF_UNSPEC, 0},
    {"IPv4 only", bsdnet::BSD_AF_INET, bsdnet::NET_RT_DUMP, 0, bsdnet::RTM_GET, AF_INET, 0},
    {"IPv6 only", bsdnet::BSD_AF_INET6, bsdnet::NET_RT_DUMP2, 0, bsdnet::RTM_GET2, AF_INET6, 0},
    {"IPv4 gateway routes", bsdnet::BSD_AF_INET, bsdnet::NET_RT_FLAGS, bsdnet::RTF_GATEWAY,
     bsdnet::RTM_GET, AF_INET, bsdnet::RTF_GATEWAY},
    {"blackhole routes", 0, bsdnet::NET_RT_FLAGS, bsdnet::RTF_BLACKHOLE, bsdnet::RTM_GET, AF_UNSPEC,
     bsdnet::RTF_BLACKHOLE},
};

// Reads the hex flags back out of a line that describe built. 9 is the length of " flags 0x", and
// stoi stops at the space before " type".
int expectedFlagsOf(const std::string& line) {
    const std::string::size_type at = line.find(" flags 0x");
    return std::stoi(line.substr(at + 9), nullptr, 16);
}

TEST(RouteDumpTest, MatchesTheKernelTableAsIpShowsIt) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        buildRouteTable();
        for (const DumpCase& c : kDumpCases) {
            SCOPED_TRACE(c.name);
            // The MIB levels are: net, routing, protocol 0, address family, operation, and the
            // operation's argument.
            const int mib[6] = {bsdnet::CTL_NET, bsdnet::PF_ROUTE, 0,
                                c.family,        c.operation,      c.flags};
            std::vector<std::string> expected;
            std::vector<std::string> dumped;
            // IPv6 adds its link routes on its own shortly after a link comes up: compare a dump
            // taken between two identical readings of the table.
            for (int attempt = 0; attempt < 50; ++attempt) {
                // Makes up to 50 tries, 100 ms apart. If the table never settles, the last pair of
                // readings is compared anyway.
                const std::vector<std::string> before = expectedLines(ipTable(c.ipFamily), c.type);
                dumped = parseDump(readDump(mib), c.type);
                expected = expectedLines(ipTable(c.ipFamily), c.type);
                // Equal readings before and after the dump mean the dump was taken from that same
                // table.
                if (before == expected) break;
                ::usleep(100 * 1000);
            }
            std::vector<std::string> wanted;
            // NET_RT_FLAGS lists only routes carrying the requested flag, so the expected lines
            // are filtered the same way before comparing.
            for (const std::string& line : expected) {
                if (c.requiredFlags == 0 || (expectedFlagsOf(line) & c.requiredFlags) != 0) {
                    wanted.push_back(line);
                }
            }
            EXPECT_EQ(dumped, wanted);
        }

        // The table as built: make sure the cases above saw what they were meant to see.
        const std::vector<IpRoute> all = ipTable(AF_UNSPEC);
        int multipathHops = 0, v6Gateways = 0, hosts = 0;
        for (const IpRoute& route : all) {
            multipathHops += route.destination == "10.50.0.0";
            v6Gateways += route.family == AF_INET6 && !route.gateway.empty();
            hosts += route.destination == "10.40.1.1" && route.prefixLength == 32;
        }
        EXPECT_EQ(multipathHops, 2);
        EXPECT_GE(v6Gateways, 4);
        EXPECT_EQ(hosts, 1);
    });
}

TEST(RouteDumpTest, AnIndexBeyond16BitsNamesNoInterface) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        // 70000 and 4464 share their low 16 bits.
        const std::string big = testsupport::uniqueName("big");
        // 70000 & 0xFFFF is 4464. If the dump kept only the low bits, all five routes would count
        // as on the second interface, and onBig would be 0.
        const std::string low = testsupport::uniqueName("low");
        testsupport::makeUpVethPair(big, testsupport::uniqueName("bgp"), {"10.9.0.1/24"}, 70000);
        testsupport::makeUpVethPair(low, testsupport::uniqueName("lwp"), {"10.8.0.1/24"}, 4464);
        testsupport::runOrFail("ip route add 10.40.0.0/16 via 10.9.0.2 metric 5");
        testsupport::runOrFail("ip route add 10.40.0.0/16 via 10.8.0.2 metric 6");
        testsupport::runOrFail("ip route add default via 10.9.0.254");

        const int mib[6] = {bsdnet::CTL_NET,     bsdnet::PF_ROUTE,    0,
                            bsdnet::BSD_AF_INET, bsdnet::NET_RT_DUMP, 0};
        const std::vector<std::string> dumped = parseDump(readDump(mib), bsdnet::RTM_GET);
        EXPECT_EQ(dumped, expectedLines(ipTable(AF_INET), bsdnet::RTM_GET));
        int onBig = 0, onLow = 0;
        for (const std::string& line : dumped) {
            // The spaces on both sides make each search match the whole index field and nothing
            // longer.
            onBig += line.find(" index 0 ") != std::string::npos;
            onLow += line.find(" index 4464 ") != std::string::npos;
        }
        EXPECT_EQ(onBig, 3) << "the default, the gateway route and the on-link route of " << big;
        EXPECT_EQ(onLow, 2) << "the gateway route and the on-link route of " << low;
    });
}

TEST(RouteDumpTest, OtherTablesAndAnEmptyTableGiveNoRecords) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        // Family 0 asks for every family of the main table.
        const int mib[6] = {bsdnet::CTL_NET, bsdnet::PF_ROUTE, 0, 0, bsdnet::NET_RT_DUMP2, 0};
        EXPECT_TRUE(readDump(mib).empty()) << "a fresh namespace has an empty main table";

        buildRouteTable();
        // After buildRouteTable, table 100 holds 10.70.0.0. The dump reads the main table only, so
        // no line may name that route.
        for (const std::string& line : parseDump(readDump(mib), bsdnet::RTM_GET2)) {
            EXPECT_EQ(line.find("10.70.0.0"), std::string::npos) << "route of table 100 listed";
        }
        const int unknownFamily[6] = {
            bsdnet::CTL_NET, bsdnet::PF_ROUTE, 0, 99, bsdnet::NET_RT_DUMP, 0};
        EXPECT_TRUE(readDump(unknownFamily).empty());
    });
}

TEST(RouteDumpTest, ShortBufferGetsWholeRecordsAndEnomem) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        buildRouteTable();
        const int mib[6] = {bsdnet::CTL_NET,     bsdnet::PF_ROUTE,    0,
                            bsdnet::BSD_AF_INET, bsdnet::NET_RT_DUMP, 0};
        const std::vector<char> full = readDump(mib);
        const std::vector<std::string> records = parseDump(full, bsdnet::RTM_GET);
        ASSERT_GE(records.size(), 3u);

        // The dump's first two bytes are the first record's rtm_msglen, in host byte order.
        std::uint16_t first;
        std::memcpy(&first, full.data(), sizeof first);
        // The buffer has room for the first record plus 10 bytes, which is less than any further
        // record with its header needs.
        std::vector<char> buffer(first + 10, '\x7f');
        std::size_t size = buffer.size();
        errno = 0;
        EXPECT_EQ(bsdnet::sysctl(mib, 6, buffer.data(), &size, nullptr, 0), -1);
        EXPECT_EQ(errno, ENOMEM);
        // The reported size counts only the whole record copied, not the bytes that were offered.
        EXPECT_EQ(size, first);
        buffer.resize(size);
        // The copied bytes must parse as exactly the first record of the full read.
        EXPECT_EQ(parseDump(buffer, bsdnet::RTM_GET), std::vector<std::string>{records[0]});
    });
}

TEST(RouteDumpTest, RefusesNamesItDoesNotServe) {
    // good is a valid name here. In these cases it is refused only because of a wrong level count
    // or because a new value is passed.
    const int good[6] = {bsdnet::CTL_NET, bsdnet::PF_ROUTE, 0, 0, bsdnet::NET_RT_DUMP, 0};
    const int wrongTop[6] = {1, bsdnet::PF_ROUTE, 0, 0, bsdnet::NET_RT_DUMP, 0};
    const int netlinkFamily[6] = {bsdnet::CTL_NET, 16, 0, 0, bsdnet::NET_RT_DUMP, 0};
    const int interfaceList[6] = {
        bsdnet::CTL_NET, bsdnet::PF_ROUTE, 0, 0, 3 /* NET_RT_IFLIST */, 0};
    const char value[4] = {};
    // size is passed with a null old buffer, the way a size query would pass it.
    std::size_t size = 0;
    const struct {
        const char* name;
        const int* mib;
        unsigned levels;
        const void* newValue;
        int error;
    } cases[] = {
        {"five levels", good, 5, nullptr, EINVAL},
        {"other top level", wrongTop, 6, nullptr, EINVAL},
        {"netlink's PF_ROUTE number", netlinkFamily, 6, nullptr, EINVAL},
        {"interface list", interfaceList, 6, nullptr, ENOTSUP},
        {"writing the table", good, 6, value, EPERM},
    };
    for (const auto& c : cases) {
        errno = 0;
        // A new value, with its size, is given only in the writing case.
        EXPECT_EQ(bsdnet::sysctl(c.mib, c.levels, nullptr, &size, c.newValue,
                                 c.newValue ? sizeof value : 0),
                  -1)
            << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
}

}  // namespace
