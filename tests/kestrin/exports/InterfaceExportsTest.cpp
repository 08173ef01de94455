// The exports that list interfaces and routes: blocks the caller owns, their counts, and the
// lines they write, in a namespace built for the test.

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "IsolatedNamespace.h"
#include "KestrinLogRecorder.h"
#include "RecordText.h"
#include "Shell.h"
#include "bridges/NativeRouteManagerAPI.h"
#include "management/osx/OSXRouteManager.h"

namespace {

using testsupport::describe;
using testsupport::describeAll;
using testsupport::exportLine;
using testsupport::IsolatedNamespace;
using testsupport::KestrinLogRecorder;
using testsupport::runOrFail;
using testsupport::uniqueName;
using LogLines = std::vector<KestrinLogRecorder::Line>;

// A veth with two addresses and a default route, its peer down with one address, two resolver
// servers.
struct Fixture {
    std::string up = uniqueName("ifu"), down = uniqueName("ifd");

    explicit Fixture(IsolatedNamespace& ns) {
        for (const std::string& command :
             {"ip link add " + up + " type veth peer name " + down,
              "ip addr add 10.9.0.1/24 dev " + up, "ip addr add 10.9.1.1/24 dev " + up,
              "ip addr add 10.8.0.1/24 dev " + down, "ip link set " + up + " up",
              "ip route add default via 10.9.0.254 dev " + up + " metric 30",
              std::string("ip route add 10.20.0.0/16 via 10.9.1.2 metric 4")}) {
            runOrFail(command);
        }
        ns.setResolverFile("nameserver 10.53.0.1\nnameserver 10.53.0.2\n");
    }
};

// Describes each entity straight from the manager and releases its DNS block right away; the tests
// compare the exports against this list.
std::vector<std::string> managerInterfaces() {
    std::vector<std::string> lines;
    for (AdapterEntity& entity : OSXRouteManager().GetAllNetInterfaces()) {
        lines.push_back(describe(entity));
        ReleaseArray(entity.DNS);
    }
    return lines;
}

TEST(InterfaceExportsTest, ListIsACopyWithABlockPerEntity) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        const Fixture setup(ns);
        KestrinLogRecorder log;
        // Starts at -5 so the test can tell that the export wrote the count.
        int count = -5;
        AdapterEntity* list = GetAllNetInterfaces(&count);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(count, 4) << "lo, two addresses of one veth, one of the other";

        std::vector<std::string> lines;
        // Distinct DNS pointers show that no two entities share a block, so releasing each one
        // once below is valid.
        std::set<void*> blocks;
        for (int i = 0; i < count; ++i) {
            lines.push_back(describe(list[i]));
            ASSERT_NE(list[i].DNS, nullptr);
            blocks.insert(list[i].DNS);
        }
        EXPECT_EQ(lines, managerInterfaces());
        int upEntries = 0;
        for (const std::string& line : lines) {
            upEntries += line.find(" " + setup.up + " #") != std::string::npos;
            // The suffix is 4 + 9 + 1 + 9 = 23 characters long.
            EXPECT_EQ(line.substr(line.size() - 23), "dns 10.53.0.1 10.53.0.2") << line;
        }
        EXPECT_EQ(upEntries, 2);
        EXPECT_EQ(blocks.size(), 4u) << "every entity owns its DNS block";
        // The DNS blocks are read out of the list, so they must be released before the list
        // itself.
        for (int i = 0; i < count; ++i) ReleaseArray(list[i].DNS);
        ReleaseArray(list);
        // Only the export writes a line; the manager calls made inside managerInterfaces add none.
        EXPECT_EQ(log.lines(),
                  LogLines{exportLine("GetAllNetInterfaces", "Interfaces info is retrieved")});

        // Without a place to store the count, the export returns null and logs as if nothing were
        // found.
        EXPECT_EQ(GetAllNetInterfaces(nullptr), nullptr);
        EXPECT_EQ(log.lines().back(), exportLine("GetAllNetInterfaces", "No interfaces found"));
    });
}

TEST(InterfaceExportsTest, OneInterfaceByName) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        const Fixture setup(ns);
        KestrinLogRecorder log;
        AdapterEntity* entity = GetNetInterfaceByID(setup.up.c_str());
        ASSERT_NE(entity, nullptr);
        std::string first;
        for (const std::string& line : managerInterfaces()) {
            if (line.find(" " + setup.up + " #") != std::string::npos) {
                first = line;
                break;
            }
        }
        EXPECT_EQ(describe(*entity), first) << "the interface's first address";
        EXPECT_NE(first.find(" 10.9.0.1/"), std::string::npos) << first;
        ASSERT_NE(entity->DNS, nullptr);
        ReleaseArray(entity->DNS);
        ReleaseArray(entity);
        EXPECT_EQ(log.lines(), LogLines{exportLine("GetNetInterfaceByID", "Interface is found")});

        EXPECT_EQ(GetNetInterfaceByID("nope0"), nullptr);
        // A three-character prefix of a real name finds nothing, so the name must match in full.
        EXPECT_EQ(GetNetInterfaceByID(setup.up.substr(0, 3).c_str()), nullptr);
        // Both misses leave the log at its single earlier line.
        EXPECT_EQ(log.lines().size(), 1u) << "not found writes nothing";
        EXPECT_EQ(GetNetInterfaceByID(nullptr), nullptr);
        EXPECT_EQ(log.lines().back(), exportLine("GetNetInterfaceByID", "Invalid ID was provided"));
    });
}

TEST(InterfaceExportsTest, AdapterAvailability) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        const Fixture setup(ns);
        KestrinLogRecorder log;
        const struct {
            std::string adapter;
            int status;
            std::string message;
        } cases[] = {
            {"lo", 0, "Adapter lo is found, status: AVAILABLE"},
            {setup.down, 1, "Adapter " + setup.down + " is found, status: DISCONNECTED"},
            {"nope0", -1, "Adapter nope0 is not found"},
            {"", -1, "Failed to retrieve system info for adapter "},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(GetNetAdapterAvailability(c.adapter.c_str()), c.status) << c.adapter;
            EXPECT_EQ(log.lines().back(), exportLine("GetNetAdapterAvailability", c.message));
        }
        // A null name returns -1 like a missing adapter, but, unlike the empty name, it writes no
        // line.
        const std::size_t written = log.lines().size();
        EXPECT_EQ(GetNetAdapterAvailability(nullptr), -1);
        EXPECT_EQ(log.lines().size(), written) << "a null name writes nothing";
    });
}

TEST(GatewayExportsTest, ListIsTheManagersList) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        KestrinLogRecorder log;
        int count = -5;
        // The namespace has no routes yet; the result is still a block to release, with the count
        // set to 0.
        GateWayInfo* empty = DefaultGateways(&count);
        ASSERT_NE(empty, nullptr) << "an empty list is still a block";
        EXPECT_EQ(count, 0);
        ReleaseArray(empty);
        EXPECT_EQ(log.lines(),
                  LogLines{exportLine("DefaultGateways", "Gateways info is retrieved")});

        const Fixture setup(ns);
        GateWayInfo* list = DefaultGateways(&count);
        ASSERT_NE(list, nullptr);
        std::vector<GateWayInfo> managers;
        ASSERT_EQ(OSXRouteManager().DefaultGateways(managers), 0);
        EXPECT_EQ(describeAll(list, count), describeAll(managers));
        EXPECT_EQ(count, 2);
        ReleaseArray(list);

        EXPECT_EQ(DefaultGateways(nullptr), nullptr);
        EXPECT_EQ(log.lines().back(), exportLine("DefaultGateways", "No gateways found"));
    });
}

// Makes every later netlink socket() of the calling thread fail with EACCES. The filter stays
// with the thread (and processes it starts), so call it last on a thread of its own.
bool refuseNetlinkSockets() {
#if defined(__x86_64__)
    // Other architectures are allowed through, and so is every call but socket(). Jump offsets
    // count the statements to skip: jf=3 on the socket check skips to the final ALLOW, and jf=1 on
    // the family check skips the ERRNO return.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is taken from the array, 9 statements, so it follows any edit to the filter.
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The kernel requires PR_SET_NO_NEW_PRIVS before an unprivileged process installs a filter; &&
    // keeps the filter from being attempted if prctl fails.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
    // Without the x86_64 filter nothing is installed, and the test skips.
    return false;
#endif
}

TEST(GatewayExportsTest, UnreadableTableGivesNullAndCountZero) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        KestrinLogRecorder log;
        // Installed inside run, on the thread the comment above requires, and after the recorder
        // exists.
        if (!refuseNetlinkSockets()) {
            GTEST_SKIP() << "cannot filter system calls here";
        }
        // Starts at 7 to show that a failure resets the count to 0.
        int count = 7;
        EXPECT_EQ(DefaultGateways(&count), nullptr);
        EXPECT_EQ(count, 0);
        // This failure path writes no log line at all.
        EXPECT_TRUE(log.lines().empty());
    });
}

}  // namespace
