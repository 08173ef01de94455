// The route manager hierarchy: what each level implements, the calls that go through the
// virtual table, and the interface requests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "IpJson.h"
#include "IsolatedNamespace.h"
#include "KestrinLogRecorder.h"
#include "PosixOnlyManager.h"
#include "Shell.h"
#include "bridges/NativeRouteManagerAPI.h"
#include "management/osx/OSXRouteManager.h"
#include "records/TextConversions.h"

namespace {

using testsupport::IsolatedNamespace;
using testsupport::KestrinLogRecorder;
using testsupport::PosixOnlyManager;
using testsupport::runOrFail;
using LogLines = std::vector<KestrinLogRecorder::Line>;

TEST(ManagerLevelsTest, PosixLevelAnswersWhatItCannotDo) {
    KestrinLogRecorder log;
    PosixOnlyManager manager;
    const std::string noAdapterDns =
        "Currently there's no possibility to set DNS for a specific adapter on this OS";

    EXPECT_EQ(manager.SetDNSForAdapter(L"en0", {L"10.0.0.1"}), -1);
    EXPECT_EQ(manager.RemoveDNSForAdapter(L"en0"), -1);
    EXPECT_EQ(manager.SetIPv6Resolve(L"utun2"), -1);
    EXPECT_EQ(manager.RemoveIPv6Resolve(L"utun2"), -1);
    AdapterEntity entity{};
    EXPECT_FALSE(manager.isDHCPConfiguredDNS(entity));
    // Both entries carry the same message, and the first is logged under the name SetDNS rather
    // than SetDNSForAdapter; the IPv6 resolve calls and the DHCP check add no line.
    EXPECT_EQ(log.lines(),
              (LogLines{{ALogger::Error, "UnixRouteManager::SetDNS", noAdapterDns},
                        {ALogger::Error, "UnixRouteManager::RemoveDNSForAdapter", noAdapterDns}}));

    // Reached through the concrete manager too, which does not replace them.
    OSXRouteManager osx;
    // Casting both objects to the base pointer makes each call dispatch through the virtual table,
    // so one set of expectations covers the base level and OSXRouteManager alike.
    for (UnixRouteManager* level :
         {static_cast<UnixRouteManager*>(&manager), static_cast<UnixRouteManager*>(&osx)}) {
        // The error text is reset before each call so the check proves the call overwrites it
        // rather than leaving the old value.
        std::string error = "unchanged";
        EXPECT_EQ(level->SetDNSOverDHCP(L"en0", true, {"10.0.0.1"}, error), -1);
        EXPECT_EQ(error, "DNS over DHCP functionality is not implemented for *NIX systems");
        error = "unchanged";
        EXPECT_FALSE(level->IsDNSOverDHCP(L"en0", error));
        EXPECT_EQ(error, "DNS over DHCP functionality is not implemented for *NIX systems");
    }
    // RemoveDNS on the concrete manager also answers -1 here.
    EXPECT_EQ(osx.RemoveDNS({L"10.0.0.1"}), -1);
}

// Decides DHCP DNS from the entity the list hands it, which must be complete by then.
class DhcpByAddress : public OSXRouteManager {
public:
    bool isDHCPConfiguredDNS(AdapterEntity& entity) override {
        seen.push_back(to_string(entity.UUID) + " " + to_string(entity.IPAddress) + " " +
                       std::to_string(entity.DnsArraySize) +
                       (entity.DnsArraySize > 0 ? " " + to_string(entity.DNS[0]) : ""));
        return to_string(entity.IPAddress) == "10.6.0.1";
    }
    std::vector<std::string> seen;
};

TEST(ManagerLevelsTest, ListAsksTheMostDerivedDhcpTestWithACompleteEntity) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        ns.setResolverFile("nameserver 10.53.0.9\n");
        runOrFail("ip addr add 10.6.0.1/24 dev lo");
        DhcpByAddress manager;
        std::vector<AdapterEntity> list = manager.GetAllNetInterfaces();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(manager.seen, (std::vector<std::string>{"lo 127.0.0.1 1 10.53.0.9",
                                                          "lo 10.6.0.1 1 10.53.0.9"}));
        EXPECT_EQ(list[0].IsAutoDNS, 0);
        EXPECT_EQ(list[1].IsAutoDNS, 1);
        // Each entity owns its DNS array, which must be released one by one; the vector frees the
        // entities themselves.
        for (AdapterEntity& entity : list) ReleaseArray(entity.DNS);
    });
}

TEST(InterfaceRequestTest, AssignAddressAndRestart) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const std::string veth = testsupport::uniqueName("rqa");
        const std::string peer = testsupport::uniqueName("rqb");
        runOrFail("ip link add " + veth + " type veth peer name " + peer);
        runOrFail("ip link set " + peer + " up");
        KestrinLogRecorder log;
        OSXRouteManager manager;

        AdapterEntity entity{};
        copyAtoW(entity.UUID, veth);
        in_addr address;
        ASSERT_EQ(inet_pton(AF_INET, "10.8.0.1", &address), 1);
        // No mask is passed, and the expected "/8" below is the prefix the address ends up with.
        EXPECT_EQ(manager.setIpAddr(entity, address.s_addr), 0);
        EXPECT_NE(runOrFail("ip -4 -o addr show dev " + veth).find("inet 10.8.0.1/8"),
                  std::string::npos);

        // Down and up again; it ends up, whatever it was before.
        EXPECT_EQ(manager.restartNetworkInterface(to_wstring(veth)), 0);
        // The leading comma matches the UP flag in the flag list and keeps LOWER_UP from
        // satisfying the check.
        EXPECT_NE(runOrFail("ip -o link show dev " + veth).find(",UP"), std::string::npos);

        ifreq request{};
        // Copying at most IFNAMSIZ - 1 bytes into the zero-initialised request leaves the last
        // byte zero, so the name stays terminated.
        std::strncpy(request.ifr_name, veth.c_str(), IFNAMSIZ - 1);
        EXPECT_EQ(manager.getInterfaceInfo(request, AF_INET, SIOCGIFFLAGS), 0);
        EXPECT_TRUE(request.ifr_flags & IFF_UP);
        // Every call on the existing interface succeeds without logging.
        EXPECT_TRUE(log.lines().empty());

        AdapterEntity missing{};
        copyAtoW(missing.UUID, "nope0");
        // For an absent interface each call returns a negative value; the expected log shows that
        // only setIpAddr and restartNetworkInterface write a line, and getInterfaceInfo fails
        // silently.
        EXPECT_LT(manager.setIpAddr(missing, address.s_addr), 0);
        EXPECT_LT(manager.restartNetworkInterface(L"nope0"), 0);
        std::strncpy(request.ifr_name, "nope0", IFNAMSIZ - 1);
        EXPECT_LT(manager.getInterfaceInfo(request, AF_INET, SIOCGIFFLAGS), 0);
        EXPECT_EQ(log.lines(),
                  (LogLines{{ALogger::Error, "UnixRouteManager::setIpAddr",
                             "Cannot setup the IP address"},
                            {ALogger::Error, "UnixRouteManager::restartNetworkInterface",
                             "Cannot obtain adapter flags"}}));
    });
}

TEST(InterfaceRequestTest, FlagPollingStopsAtTheFirstSuccessfulRead) {
    // A plain datagram socket serves as the handle for the flag requests, and only lo is read.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    OSXRouteManager manager;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // On lo the IFF_LOOPBACK mask is met at once, and the flags read are left in the request; a
    // zero mask also returns 0.
    EXPECT_EQ(manager.waitForAdapterStateChanged(fd, &request, 5, 1, IFF_LOOPBACK), 0);
    EXPECT_TRUE(request.ifr_flags & IFF_LOOPBACK);
    EXPECT_EQ(manager.waitForAdapterStateChanged(fd, &request, 5, 1, 0), 0);

    std::strncpy(request.ifr_name, "nope0", IFNAMSIZ - 1);
    // An unknown name never yields a successful read, so the call gives a negative result.
    EXPECT_LT(manager.waitForAdapterStateChanged(fd, &request, 3, 1, IFF_UP), 0);
    ::close(fd);
}

}  // namespace
