// The records unit on its own: this test links nothing of the library above it, so a call from
// records/ into the exports or the managers fails to link here.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "records/LibraryBlock.h"
#include "records/Records.h"
#include "records/TextConversions.h"

namespace {

TEST(RecordsUnitTest, WidenAndNarrowAreByteForByte) {
    std::string bytes;
    for (int b = 1; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    const std::wstring wide = records::widen(bytes);
    ASSERT_EQ(wide.size(), bytes.size());
    EXPECT_EQ(wide[0x80 - 1], static_cast<wchar_t>(-128));
    EXPECT_EQ(records::narrow(wide), bytes);
    EXPECT_EQ(records::narrow(std::wstring(1, static_cast<wchar_t>(0x241))), "A");
    EXPECT_EQ(records::widen(""), L"");
}

TEST(RecordsUnitTest, IpAddrToStringGivesNumericHosts) {
    sockaddr_in v4;
    std::memset(&v4, 0, sizeof v4);
    v4.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr), 1);
    EXPECT_EQ(ipAddrToString(reinterpret_cast<const sockaddr*>(&v4)), "10.1.2.3");

    sockaddr_in6 v6;
    std::memset(&v6, 0, sizeof v6);
    v6.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr), 1);
    EXPECT_EQ(ipAddrToString(reinterpret_cast<const sockaddr*>(&v6)), "2001:db8::7");
}

TEST(RecordsUnitTest, IpAddrToStringGivesItsFailureToTheCallerAndPrintsNothing) {
    // A family getnameinfo knows nothing of.
    sockaddr_storage unknown;
    std::memset(&unknown, 0, sizeof unknown);
    unknown.ss_family = 255;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string failure;
    const std::string text = ipAddrToString(reinterpret_cast<const sockaddr*>(&unknown), &failure);
    const std::string silent = ipAddrToString(reinterpret_cast<const sockaddr*>(&unknown));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout() + printed, "");
    EXPECT_EQ(text, "");
    EXPECT_EQ(silent, "");
    EXPECT_EQ(failure, "getnameinfo() failed: ai_family not supported");
}

TEST(RecordsUnitTest, BlocksAreZeroedAndNeverNull) {
    void* empty = allocateLibraryBlock(0);
    ASSERT_NE(empty, nullptr);
    releaseLibraryBlock(empty);

    GateWayInfo* none = allocateLibraryArray<GateWayInfo>(0);
    ASSERT_NE(none, nullptr);
    releaseLibraryBlock(none);

    GateWayInfo* routes = allocateLibraryArray<GateWayInfo>(3);
    const GateWayInfo zero{};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(&routes[i], &zero, sizeof zero), 0) << i;
    }
    releaseLibraryBlock(routes);
    releaseLibraryBlock(nullptr);
}

// Blocks on both sides of the size where the allocation changes its kind (a mapping of its own
// from about 1 MB on): each is zeroed to its last byte, writable to its last byte, and a second
// block of the same size after a release is zeroed again.
TEST(RecordsUnitTest, BlocksOfEverySizeAreZeroedWholeAndReleasable) {
    const std::size_t mib = 1024 * 1024;
    for (const std::size_t size : {std::size_t{1}, 4095 + std::size_t{0}, mib - 1, mib, mib + 1,
                                   2 * mib, 3 * mib + 5, sizeof(GateWayInfo) * 10000}) {
        SCOPED_TRACE(size);
        for (int round = 0; round < 2; ++round) {
            auto* bytes = static_cast<unsigned char*>(allocateLibraryBlock(size));
            ASSERT_NE(bytes, nullptr);
            std::size_t nonZero = 0;
            for (std::size_t i = 0; i < size; ++i) nonZero += bytes[i] != 0;
            EXPECT_EQ(nonZero, 0u) << "round " << round;
            std::memset(bytes, 0xAB, size);
            releaseLibraryBlock(bytes);
        }
    }
}

TEST(RecordsUnitTest, ArrayWhoseSizeOverflowsIsRefused) {
    const std::size_t tooMany = static_cast<std::size_t>(-1) / sizeof(AdapterEntity) + 1;
    EXPECT_THROW(allocateLibraryArray<AdapterEntity>(tooMany), std::bad_alloc);
}

TEST(RecordsUnitTest, ReleaseDnsBlocksKeepsOnlyTheKeptEntity) {
    std::vector<AdapterEntity> list(3);
    for (AdapterEntity& entity : list) {
        std::memset(&entity, 0, sizeof entity);
        entity.DnsArraySize = 1;
        entity.DNS = allocateLibraryArray<wchar_t[512]>(1);
        copyAtoW(entity.DNS[0], "10.53.0.1");
    }
    wchar_t(*kept)[512] = list[1].DNS;

    releaseDnsBlocks(list, &list[1]);

    EXPECT_EQ(list[0].DNS, nullptr);
    EXPECT_EQ(list[2].DNS, nullptr);
    ASSERT_EQ(list[1].DNS, kept);
    EXPECT_EQ(toString(kept[0]), "10.53.0.1");
    releaseDnsBlocks(list);
    EXPECT_EQ(list[1].DNS, nullptr);
}

}  // namespace
