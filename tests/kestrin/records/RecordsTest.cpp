// Layout of the records the daemon and the Java mirror read field by field, and the blocks the
// library hands out.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <cwchar>

#include "bridges/NativeRouteManagerAPI.h"

namespace {

// Every layout value below follows from this: a 512-character text field takes 2048 bytes.
static_assert(sizeof(wchar_t) == 4, "record texts are 4-byte wide characters");

// Metric and InterfaceIndex are text pointers too, so the six fields sit 8 bytes apart, from 0 to
// 40.
static_assert(sizeof(NetworkRoute) == 6 * sizeof(char*), "six text pointers");
static_assert(offsetof(NetworkRoute, NetworkDestAddress) == 0, "");
static_assert(offsetof(NetworkRoute, Mask) == 8, "");
static_assert(offsetof(NetworkRoute, GatewayAddress) == 16, "");
static_assert(offsetof(NetworkRoute, Metric) == 24, "");
static_assert(offsetof(NetworkRoute, InterfaceIndex) == 32, "");
static_assert(offsetof(NetworkRoute, InterfaceName) == 40, "");

static_assert(offsetof(GateWayInfo, NextHop) == 0, "");
static_assert(offsetof(GateWayInfo, Mask) == 2048, "");
static_assert(offsetof(GateWayInfo, NetworkDestination) == 4096, "");
static_assert(offsetof(GateWayInfo, Metric1) == 6144, "");
// Three 2048-byte texts end at 6144, then two 4-byte numbers; the name at 6152 plus 2048 bytes
// gives the size 8200.
static_assert(offsetof(GateWayInfo, InterfaceIndex) == 6148, "");
static_assert(offsetof(GateWayInfo, InterfaceName) == 6152, "");
static_assert(sizeof(GateWayInfo) == 8200, "");

static_assert(offsetof(AdapterEntity, Reserved) == 0, "");
static_assert(offsetof(AdapterEntity, Caption) == 2048, "");
static_assert(offsetof(AdapterEntity, UUID) == 4096, "");
static_assert(offsetof(AdapterEntity, Index) == 6144, "");
static_assert(offsetof(AdapterEntity, InterfaceIndex) == 6148, "");
static_assert(offsetof(AdapterEntity, IPAddress) == 6152, "");
// IPAddress at 6152 plus its 2048 bytes puts IsDHCPEnabled at 8200.
static_assert(offsetof(AdapterEntity, IsDHCPEnabled) == 8200, "");
static_assert(offsetof(AdapterEntity, NetMask) == 8204, "");
static_assert(offsetof(AdapterEntity, DefaultIPGateway) == 10252, "");
static_assert(offsetof(AdapterEntity, Metric) == 12300, "");
static_assert(offsetof(AdapterEntity, DnsArraySize) == 12304, "");
static_assert(offsetof(AdapterEntity, IsAutoDNS) == 12308, "");
static_assert(offsetof(AdapterEntity, DNS) == 12312, "");
// The DNS pointer at 12312 is 8 bytes long, which ends the record at 12320.
static_assert(sizeof(AdapterEntity) == 12320, "");
// DNS points to rows of 512 wide characters, one row per server.
static_assert(sizeof(*AdapterEntity().DNS) == 2048, "one DNS text is 512 wide characters");

// Packed to 4: the list follows the mode without padding.
static_assert(offsetof(DNSOverDHCP, Mode) == 2048, "");
static_assert(offsetof(DNSOverDHCP, DNS) == 2052, "");

static_assert(sizeof(AdapterStatus) == sizeof(int), "");
// These numbers are the ones the status formatter maps to text.
static_assert(AdapterStatus::AVAILABLE == 0 && AdapterStatus::DISCONNECTED == 1 &&
                  AdapterStatus::DISABLED == 2,
              "");

AdapterEntity makeEntity(int servers) {
    AdapterEntity entity;
    // Zeroing first leaves every text field not set below empty and terminated.
    std::memset(&entity, 0, sizeof entity);
    std::wcscpy(entity.UUID, L"veth7");
    std::wcscpy(entity.IPAddress, L"10.1.2.3");
    std::wcscpy(entity.NetMask, L"255.255.0.0");
    std::wcscpy(entity.DefaultIPGateway, L"10.1.0.1");
    std::wcscpy(entity.Caption, L"caption");
    std::wcscpy(entity.Reserved, L"reserved");
    entity.Index = 4;
    entity.InterfaceIndex = 17;
    entity.IsDHCPEnabled = 1;
    entity.Metric = 9;
    entity.IsAutoDNS = 1;
    entity.DnsArraySize = servers;
    // At least one 2048-byte row is allocated even for zero servers, so DNS is never null.
    entity.DNS = static_cast<wchar_t(*)[512]>(std::calloc(servers == 0 ? 1 : servers, 2048));
    for (int i = 0; i < servers; ++i) {
        std::swprintf(entity.DNS[i], 512, L"10.53.0.%d", i + 1);
    }
    return entity;
}

TEST(AdapterEntityCopyTest, CopiesEveryFieldAndOwnsItsDnsBlock) {
    // The zero-server round checks that the copy still gets a DNS block of its own.
    for (int servers : {0, 1, 3}) {
        SCOPED_TRACE(servers);
        AdapterEntity source = makeEntity(servers);
        AdapterEntity copy;
        std::memset(&copy, 0, sizeof copy);

        copyAdapterEntity(&copy, &source);

        ASSERT_NE(copy.DNS, nullptr);
        // The copy must own a separate block, not share the source's pointer.
        EXPECT_NE(copy.DNS, source.DNS);
        EXPECT_STREQ(copy.UUID, L"veth7");
        EXPECT_STREQ(copy.IPAddress, L"10.1.2.3");
        EXPECT_STREQ(copy.NetMask, L"255.255.0.0");
        EXPECT_STREQ(copy.DefaultIPGateway, L"10.1.0.1");
        EXPECT_STREQ(copy.Caption, L"caption");
        EXPECT_STREQ(copy.Reserved, L"reserved");
        EXPECT_EQ(copy.Index, 4);
        EXPECT_EQ(copy.InterfaceIndex, 17);
        EXPECT_EQ(copy.IsDHCPEnabled, 1);
        EXPECT_EQ(copy.Metric, 9);
        EXPECT_EQ(copy.IsAutoDNS, 1);
        EXPECT_EQ(copy.DnsArraySize, servers);

        // The copy survives its source being changed and freed.
        for (int i = 0; i < servers; ++i) {
            std::wcscpy(source.DNS[i], L"changed");
        }
        // The source's block came from calloc in makeEntity, so it goes back with free; the copy's
        // block is the library's and goes back through ReleaseArray.
        std::free(source.DNS);
        for (int i = 0; i < servers; ++i) {
            EXPECT_EQ(std::wstring(copy.DNS[i]), L"10.53.0." + std::to_wstring(i + 1));
        }
        ReleaseArray(copy.DNS);
    }
}

TEST(AdapterEntityCopyTest, NullPointersChangeNothing) {
    AdapterEntity entity = makeEntity(1);
    wchar_t(*dns)[512] = entity.DNS;
    // A null destination or a null source returns without touching the entity or its DNS pointer.
    copyAdapterEntity(nullptr, &entity);
    copyAdapterEntity(&entity, nullptr);
    EXPECT_EQ(entity.DNS, dns);
    EXPECT_STREQ(entity.UUID, L"veth7");
    // The entity still owns its calloc'd block, so the test frees it.
    std::free(dns);
}

// Passing null must simply return.
TEST(ReleaseArrayTest, IgnoresNull) { ReleaseArray(nullptr); }

}  // namespace
