// The routing message the manager writes, byte for byte, and the walk over hand-built dump
// records: which records the route list keeps and how it reads them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KestrinLogRecorder.h"
#include "RecordText.h"
#include "bridges/NativeRouteManagerAPI.h"
#include "bsdnet/Route.h"
#include "management/RoutingDump.h"
#include "management/UnixRouteManager.h"
#include "management/osx/OSXRouteManager.h"
#include "management/osx/StaticRoute.h"

namespace {

using testsupport::describe;

// Returns the address in network byte order, as s_addr holds it; the route setters below take
// addresses in this form.
unsigned int address(const char* text) {
    in_addr value;
    EXPECT_EQ(::inet_pton(AF_INET, text, &value), 1) << text;
    return value.s_addr;
}

// Writes size bytes of value, least significant first, so the expected layout assumes a
// little-endian host. Example: 0x803 over 4 bytes gives 03 08 00 00.
void putLittle(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value,
               int size) {
    for (int i = 0; i < size; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Builds a 16-byte IPv4 socket address: length, family, two port bytes left zero, the address at
// offset 4, and eight zero bytes after it.
void putAddress(std::vector<std::uint8_t>& bytes, std::size_t offset,
                std::vector<std::uint8_t> quad) {
    bytes[offset] = 16;     // sin_len
    bytes[offset + 1] = 2;  // AF_INET
    std::memcpy(&bytes[offset + 4], quad.data(), 4);
}

TEST(RouteMessageTest, FieldsAreLaidOutByteForByte) {
    // The layout is a 92-byte header, then the destination at 92, the gateway at 108 and the
    // netmask at 124, 16 bytes each: 92 + 3 × 16 = 140.
    std::vector<std::uint8_t> expected(140, 0);
    putLittle(expected, 0, 140, 2);    // rtm_msglen
    expected[2] = 5;                   // RTM_VERSION; rtm_type is set when written
    putLittle(expected, 4, 0, 2);      // rtm_index: 0x10007 does not fit, so no interface
    putLittle(expected, 8, 0x803, 4);  // RTF_UP | RTF_GATEWAY | RTF_STATIC
    putLittle(expected, 12, 7, 4);     // RTA_DST | RTA_GATEWAY | RTA_NETMASK
    // rtm_pid must carry this process's id.
    putLittle(expected, 16, static_cast<std::uint32_t>(::getpid()), 4);
    putLittle(expected, 44, 42, 4);  // rmx_hopcount
    putAddress(expected, 92, {10, 20, 0, 0});
    putAddress(expected, 108, {10, 1, 2, 254});
    putAddress(expected, 124, {255, 255, 0, 0});

    static_route route;
    std::memset(&route, 0xAA, sizeof route);  // everything not set must come out zero
    // The arguments, as the expected bytes read them, are the gateway, interface index, hop count,
    // destination and netmask, with each address in network order.
    OSXRouteManager().setRouteFields(route, static_cast<int>(address("10.1.2.254")), 0x10007, 42,
                                     address("10.20.0.0"), address("255.255.0.0"));

    std::vector<std::uint8_t> actual(sizeof route);
    std::memcpy(actual.data(), &route, sizeof route);
    // Stops before the byte loop if the size differs, so expected[i] stays in range.
    ASSERT_EQ(actual.size(), 140u);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i], expected[i]) << "byte " << i;
    }

    // Its low 16 bits would name interface 7; an index that fits is kept.
    for (const int index : {7, 0xFFFF}) {
        // Reuses the same route. The zero gateway, hop count and addresses do not matter, because
        // only rtm_index is checked.
        OSXRouteManager().setRouteFields(route, 0, index, 0, 0, 0);
        EXPECT_EQ(route.header.rtm_index, index);
    }
}

TEST(RouteMessageTest, SetAddrInLeavesTheOtherBytes) {
    bsdnet::sockaddr_in in;
    std::memset(&in, 0xCC, sizeof in);
    // setAddrIn must write only the length, family and address. The 0xCC left in the port bytes
    // and in bytes 8 to 15 shows those bytes were not touched.
    OSXRouteManager().setAddrIn(&in, address("192.0.2.9"), bsdnet::BSD_AF_INET);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in);
    EXPECT_EQ(bytes[0], 16);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 0xCC);
    EXPECT_EQ(bytes[3], 0xCC);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes + 4, bytes + 8),
              (std::vector<std::uint8_t>{192, 0, 2, 9}));
    for (int i = 8; i < 16; ++i) EXPECT_EQ(bytes[i], 0xCC) << "byte " << i;
}

// A dump record: an extended header and the socket addresses, each padded to 4 bytes.
class Record {
public:
    // Starts every record as a version-correct RTM_GET2 reply with index 1 and hop count 17. The
    // walk reads that hop count back as metric 17.
    explicit Record(int flags = bsdnet::RTF_UP | bsdnet::RTF_GATEWAY, int parentFlags = 0) {
        std::memset(&header, 0, sizeof header);
        header.rtm_version = bsdnet::RTM_VERSION;
        header.rtm_type = bsdnet::RTM_GET2;
        header.rtm_flags = flags;
        header.rtm_parentflags = parentFlags;
        header.rtm_index = 1;  // lo, in every namespace
        header.rtm_rmx.rmx_hopcount = 17;
    }

    // Sets the address's bit and appends the address padded to 4 bytes; an empty address takes 4
    // zero bytes, as in a dump. Readers assign addresses to set bits from the lowest bit up, so
    // calls must come in increasing bit order.
    Record& add(int bit, std::vector<std::uint8_t> socketAddress) {
        header.rtm_addrs |= bit;
        const std::size_t padded =
            socketAddress.empty() ? 4 : (socketAddress.size() + 3) & ~std::size_t(3);
        socketAddress.resize(padded, 0);
        addresses.insert(addresses.end(), socketAddress.begin(), socketAddress.end());
        return *this;
    }
    Record& index(int value) {
        // Only the low 16 bits are kept, since rtm_index holds no more.
        header.rtm_index = static_cast<std::uint16_t>(value);
        return *this;
    }

    // The whole record, 8-byte aligned as a dump buffer is.
    const bsdnet::rt_msghdr2* bytes() {
        // rtm_msglen counts the header plus the padded addresses. The buffer is rounded up to
        // whole 8-byte words. The returned pointer stays valid only until the next call or until
        // the Record goes away.
        header.rtm_msglen = static_cast<std::uint16_t>(sizeof header + addresses.size());
        buffer.assign((header.rtm_msglen + 7) / 8, 0);
        std::memcpy(buffer.data(), &header, sizeof header);
        std::memcpy(reinterpret_cast<char*>(buffer.data()) + sizeof header, addresses.data(),
                    addresses.size());
        return reinterpret_cast<const bsdnet::rt_msghdr2*>(buffer.data());
    }

private:
    // Its rtm_addrs collects the bit of every address added.
    bsdnet::rt_msghdr2 header;
    std::vector<std::uint8_t> addresses;
    // Holding uint64_t elements gives the 8-byte alignment that bytes() promises.
    std::vector<std::uint64_t> buffer;
};

// IPv4 socket address of `length` bytes (trimmed when below 16).
std::vector<std::uint8_t> in4(std::vector<std::uint8_t> quad, std::uint8_t length = 16) {
    // Example: length 6 keeps the length, family, port and the first two address bytes, the
    // trimmed form of 255.128.0.0. Length 5 keeps only one address byte.
    std::vector<std::uint8_t> bytes(16, 0);
    bytes[0] = length;
    bytes[1] = bsdnet::BSD_AF_INET;
    std::memcpy(&bytes[4], quad.data(), 4);
    bytes.resize(length);
    return bytes;
}

std::vector<std::uint8_t> in6() {
    // Builds a full 28-byte IPv6 socket address whose address, at offset 8, starts with 20 01 and
    // is zero after that.
    std::vector<std::uint8_t> bytes(28, 0);
    bytes[0] = 28;
    bytes[1] = bsdnet::BSD_AF_INET6;
    bytes[8] = 0x20;
    bytes[9] = 0x01;
    return bytes;
}

std::vector<std::uint8_t> link(int index) {
    // Builds a 20-byte link-layer address with the index's low byte at offset 2, where sdl_index
    // starts.
    std::vector<std::uint8_t> bytes(20, 0);
    bytes[0] = 20;
    bytes[1] = bsdnet::AF_LINK;
    bytes[2] = static_cast<std::uint8_t>(index);
    return bytes;
}

TEST(DumpWalkTest, KeepsIpv4RoutesThroughIpv4GatewaysAndReadsThem) {
    using namespace bsdnet;
    const std::vector<std::uint8_t> dst = in4({10, 20, 0, 0});
    const std::vector<std::uint8_t> gw = in4({10, 1, 0, 1});
    const struct {
        const char* name;
        Record record;
        // 0 when the record is kept, -1 when it is skipped.
        long result;
        std::string read;  // the record as read; for skipped ones the texts set before skipping
    } cases[] = {
        {"full netmask",
         Record().add(RTA_DST, dst).add(RTA_GATEWAY, gw).add(RTA_NETMASK, in4({255, 255, 0, 0})), 0,
         "10.20.0.0 mask 255.255.0.0 via 10.1.0.1 metric 17 index 1 lo"},
        {"netmask trimmed to its last non-zero byte",
         Record().add(RTA_DST, dst).add(RTA_GATEWAY, gw).add(RTA_NETMASK, in4({255, 128, 0, 0}, 6)),
         0, "10.20.0.0 mask 255.128.0.0 via 10.1.0.1 metric 17 index 1 lo"},
        {"netmask of one byte",
         Record().add(RTA_DST, dst).add(RTA_GATEWAY, gw).add(RTA_NETMASK, in4({255, 0, 0, 0}, 5)),
         0, "10.20.0.0 mask 255.0.0.0 via 10.1.0.1 metric 17 index 1 lo"},
        {"default route: empty netmask, which takes 4 bytes",
         Record()
             .add(RTA_DST, in4({0, 0, 0, 0}))
             .add(RTA_GATEWAY, gw)
             .add(RTA_NETMASK, {})
             .add(RTA_IFP, link(1)),
         0, "0.0.0.0 mask 0.0.0.0 via 10.1.0.1 metric 17 index 1 lo"},
        {"host route without a netmask",
         Record().add(RTA_DST, in4({10, 40, 1, 1})).add(RTA_GATEWAY, gw), 0,
         "10.40.1.1 mask 0.0.0.0 via 10.1.0.1 metric 17 index 1 lo"},
        {"interface without a name",
         Record()
             .index(4000)
             .add(RTA_DST, dst)
             .add(RTA_GATEWAY, gw)
             .add(RTA_NETMASK, in4({255, 255, 0, 0})),
         0, "10.20.0.0 mask 255.255.0.0 via 10.1.0.1 metric 17 index 4000 "},
        {"cloned from a cloning parent",
         Record(RTF_UP | RTF_GATEWAY | RTF_WASCLONED, RTF_PRCLONING)
             .add(RTA_DST, dst)
             .add(RTA_GATEWAY, gw)
             .add(RTA_NETMASK, in4({255, 255, 0, 0})),
         -1, "0.0.0.0 mask 0.0.0.0 via 0.0.0.0 metric 0 index 0 "},
        {"cloned, parent not cloning",
         Record(RTF_UP | RTF_GATEWAY | RTF_WASCLONED, 0)
             .add(RTA_DST, dst)
             .add(RTA_GATEWAY, gw)
             .add(RTA_NETMASK, in4({255, 255, 0, 0})),
         0, "10.20.0.0 mask 255.255.0.0 via 10.1.0.1 metric 17 index 1 lo"},
        {"parent cloning, not cloned",
         Record(RTF_UP | RTF_GATEWAY, RTF_PRCLONING)
             .add(RTA_DST, dst)
             .add(RTA_GATEWAY, gw)
             .add(RTA_NETMASK, in4({255, 255, 0, 0})),
         0, "10.20.0.0 mask 255.255.0.0 via 10.1.0.1 metric 17 index 1 lo"},
        {"IPv6 first address", Record().add(RTA_DST, in6()).add(RTA_GATEWAY, gw), -1,
         "0.0.0.0 mask 0.0.0.0 via 0.0.0.0 metric 0 index 0 "},
        {"link-address gateway",
         Record()
             .add(RTA_DST, dst)
             .add(RTA_GATEWAY, link(1))
             .add(RTA_NETMASK, in4({255, 255, 0, 0})),
         -1, "0.0.0.0 mask 0.0.0.0 via 0.0.0.0 metric 0 index 0 "},
        {"no gateway", Record().add(RTA_DST, dst).add(RTA_NETMASK, in4({255, 255, 0, 0})), -1,
         "0.0.0.0 mask 0.0.0.0 via 0.0.0.0 metric 0 index 0 "},
    };
    // Kept routes read their mask as written, and a missing or empty netmask reads as 0.0.0.0. An
    // index with no interface reads with an empty name. Skipped: IPv6 destinations, link-address
    // gateways, records with no gateway, and clones whose parent clones; either flag alone keeps
    // the route.
    OSXRouteManager manager;
    // Each case is copied because bytes() rebuilds the Record's buffer and so cannot be called on
    // a const case.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        GateWayInfo info;
        std::memset(&info, 0, sizeof info);
        EXPECT_EQ(manager.np_rtentry(c.record.bytes(), info), c.result);
        EXPECT_EQ(describe(info), c.read);
    }
}

TEST(DumpWalkTest, SplitsAddressesByTheirBitsAndRoundedLengths) {
    using namespace bsdnet;
    Record record;
    record
        .add(RTA_DST, in4({10, 0, 0, 1}))          // 16 bytes
        .add(RTA_NETMASK, in4({255, 0, 0, 0}, 5))  // 5, takes 8
        .add(RTA_GENMASK, {})                      // 0, takes 4
        .add(RTA_IFA, in6())                       // 28
        .add(RTA_BRD, link(3));                    // 20
    const rt_msghdr2* header = record.bytes();
    // The addresses start right after the header.
    const char* first = reinterpret_cast<const char*>(header + 1);
    const bsdnet::sockaddr* table[8];
    for (auto& slot : table)
        slot = reinterpret_cast<const bsdnet::sockaddr*>(&record);  // overwritten
    OSXRouteManager::get_rtaddrs(header->rtm_addrs,
                                 reinterpret_cast<const bsdnet::sockaddr*>(first), table);
    // Slots follow bit positions. DST (slot 0) is at 0 and NETMASK (slot 2) at 16. GENMASK (slot
    // 3) is at 24 because its 5 bytes take 8. IFA (slot 5) is at 28 because an empty address takes
    // 4. BRD (slot 7) is at 56, after IFA's 28 bytes. The unset bits 1, 4 and 6 read null.
    const long offsets[8] = {0, -1, 16, 24, -1, 28, -1, 56};
    for (int i = 0; i < 8; ++i) {
        if (offsets[i] < 0) {
            EXPECT_EQ(table[i], nullptr) << "slot " << i;
        } else {
            EXPECT_EQ(reinterpret_cast<const char*>(table[i]) - first, offsets[i]) << "slot " << i;
        }
    }
}

// Hostile dumps: a walk reads each message only within its own length and stops where the
// messages stop making sense, whatever the bytes say.
TEST(DumpWalkTest, HostileDumpsAreReadOnlyWithinEachMessage) {
    using namespace bsdnet;
    const std::vector<std::uint8_t> dst = in4({10, 20, 0, 0});
    const std::vector<std::uint8_t> gw = in4({10, 1, 0, 1});
    const std::vector<std::uint8_t> mask = in4({255, 255, 0, 0});
    // The bytes of a record, optionally with its length field overwritten.
    auto bytesOf = [](Record record, int length = -1) {
        // The Record is taken by value because bytes() changes it. The length override writes
        // rtm_msglen's two bytes, low byte first.
        const rt_msghdr2* header = record.bytes();
        const char* start = reinterpret_cast<const char*>(header);
        std::vector<char> bytes(start, start + header->rtm_msglen);
        if (length >= 0) {
            bytes[0] = static_cast<char>(length & 0xFF);
            bytes[1] = static_cast<char>(length >> 8);
        }
        return bytes;
    };
    auto join = [](std::vector<std::vector<char>> parts) {
        std::vector<char> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // good holds the header followed by three 16-byte addresses.
    const std::vector<char> good =
        bytesOf(Record().add(RTA_DST, dst).add(RTA_GATEWAY, gw).add(RTA_NETMASK, mask));
    // A header alone that announces a destination and a gateway.
    std::vector<char> bare = bytesOf(Record().add(RTA_DST, dst).add(RTA_GATEWAY, gw), 92);
    // Cut to 92 bytes with rtm_msglen set to 92, while rtm_addrs still sets the destination and
    // gateway bits.
    bare.resize(92);
    // The gateway's length byte claims more than the message holds.
    std::vector<char> overlong = good;
    // The gateway comes right after the 16-byte destination, so this byte is its sa_len.
    overlong[sizeof(rt_msghdr2) + 16] = static_cast<char>(200);
    // A length that is not a multiple of 4 would leave the next header misaligned.
    std::vector<char> odd = good;
    odd.push_back(0);
    // rtm_msglen becomes good's length plus one, an odd number; only the low byte is rewritten.
    odd[0] = static_cast<char>(odd.size());

    const struct {
        const char* name;
        std::vector<char> dump;
        // listed counts the routes readGateways keeps. A bad message is skipped when the walk can
        // still step over it by its length. An odd length, or a length running past the dump,
        // stops the walk before the good message.
        size_t listed;
    } cases[] = {
        {"two good messages", join({good, good}), 2},
        {"a header without its addresses, then a good message", join({bare, good}), 1},
        {"an address longer than its message, then a good message", join({overlong, good}), 1},
        {"an odd length ends the walk", join({odd, good}), 0},
        {"a good message cut short", std::vector<char>(good.begin(), good.end() - 4), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size copy: a read past the dump is a sanitizer report.
        const RoutingDump dump(c.dump.data(), c.dump.size());
        std::vector<GateWayInfo> listed;
        // readGateways returns 0 even when messages are skipped or the walk stops early.
        EXPECT_EQ(OSXRouteManager::readGateways(dump, listed), 0);
        EXPECT_EQ(listed.size(), c.listed);
        // None of these dumps holds a default route, so no gateway is found for lo.
        EXPECT_EQ(defaultGatewayOf(dump, "lo"), "");
    }

    // The bounded split leaves out the address that runs past the end, and all after it.
    const rt_msghdr2* header = reinterpret_cast<const rt_msghdr2*>(overlong.data());
    const char* end = overlong.data() + overlong.size();
    const bsdnet::sockaddr* table[8];
    // end bounds the split. The destination fits, but the gateway's claimed 200 bytes run past
    // end, so its slot and the netmask's slot after it stay null.
    RoutingDump::splitAddresses(header->rtm_addrs,
                                reinterpret_cast<const bsdnet::sockaddr*>(header + 1), end, table);
    EXPECT_NE(table[0], nullptr);
    EXPECT_EQ(table[1], nullptr);
    EXPECT_EQ(table[2], nullptr);
}

// A kept route without a destination (the route-dump fuzzer's find): the destination's place
// reads as an address of family 0, which the resolver cannot name; the entry reads an empty
// destination, the library's log says why, and nothing reaches standard output or standard
// error, whichever logger is in place.
TEST(DumpWalkTest, AnAddressOfNoFamilyIsLoggedNotPrinted) {
    using namespace bsdnet;
    Record record;
    // There is no RTA_DST: the gateway and netmask are the only addresses.
    record.add(RTA_GATEWAY, in4({10, 1, 0, 1})).add(RTA_NETMASK, in4({255, 255, 0, 0}));
    const rt_msghdr2* header = record.bytes();
    const std::vector<char> bytes(reinterpret_cast<const char*>(header),
                                  reinterpret_cast<const char*>(header) + header->rtm_msglen);
    const RoutingDump dump(bytes.data(), bytes.size());

    // Runs first with the library's own logger, then with a recorder that is held for the rest of
    // the pass.
    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "log recorded" : "the library's own logger");
        std::unique_ptr<testsupport::KestrinLogRecorder> log;
        if (recorded) {
            log = std::make_unique<testsupport::KestrinLogRecorder>();
        }
        std::vector<GateWayInfo> listed;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A hundred reads, so the recorder must count exactly one logged failure per read.
        for (int i = 0; i < 100; ++i) {
            listed.clear();
            EXPECT_EQ(OSXRouteManager::readGateways(dump, listed), 0);
        }
        // Flushes every C output stream so that anything still buffered is in the captures before
        // they are read.
        std::fflush(nullptr);
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, "");
        EXPECT_EQ(errors, "");
        ASSERT_EQ(listed.size(), 1u);
        // The record is still kept, and its empty destination leaves the text starting with "
        // mask".
        EXPECT_EQ(describe(listed[0]), " mask 255.255.0.0 via 10.1.0.1 metric 17 index 1 lo");
        if (recorded) {
            EXPECT_EQ(log->count(ALogger::Error, "getnameinfo() failed: ai_family not supported"),
                      100u)
                << log->dump();
        }
    }
}

}  // namespace
