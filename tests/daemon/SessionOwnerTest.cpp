// Whose session it is, against the laid-out daemon: two members of its group and a user outside
// it, made by the test. The session ends with its owner's front end, no member holds the
// daemon's requests, and the route requests are the session's alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionFlood.h"
#include "Daemon.h"
#include "DaemonSession.h"
#include "Eventually.h"
#include "NetNamespace.h"
#include "PacketFilterState.h"
#include "SessionNetwork.h"
#include "Shell.h"
#include "processes/ProcessManager.h"

using namespace testsupport;

namespace {

const int kLongWaitMs = 30000;
const int kPort = 9090;  // in namespaces of the test's own

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The owner (the first member) runs a session with the kill switch on, against the real OpenVPN
// test server; the second member and the outsider are at hand.
class SessionOwnerTest : public SessionNetworkTest {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        OpenVpnTestNetwork::Options options;
        options.clientDefaultRoute = true;
        return options;
    }

    void SetUp() override {
        SessionNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        session = std::make_unique<DaemonSession>(
            *network, kPort, users.mounts(), [&](const DaemonDir& dir) { users.allowIn(dir); },
            users.user(0));
        const int openVpn = session->connect(network->password(), "isKillSwitch=1");
        ASSERT_GT(openVpn, 0) << session->diagnostics();
        ASSERT_TRUE(session->frontEnd().waitForCallback(
            "onAssignedIP(" + network->firstClientAddress(), kLongWaitMs))
            << session->diagnostics();
        ASSERT_TRUE(eventually([&] { return isHeld(); })) << session->diagnostics();
    }

    bool hasDefaultRoute() const {
        return contains(network->clientNamespace().execOrFail("ip route show default"),
                        "via " + network->serverAddress());
    }
    // Whether the kill switch holds: its packet filter is in place.
    bool isHeld() const { return packetFilterHolds(network->clientNamespace()); }

    const NetNamespace& ns() const { return network->clientNamespace(); }

    TemporaryMember users{2};
    std::unique_ptr<DaemonSession> session;
};

// The owner's front end is killed and the other member, whose request connection is open, asks
// for the session at once: refused. The daemon ends, OpenVPN with it, and the host is put back.
TEST_F(SessionOwnerTest, TheSessionEndsWithItsOwnersFrontEnd) {
    PythonFrontEnd other(kPort, &ns(), users.user(1));
    ASSERT_EQ("-> false", other.request("stopOpenVPN")) << session->diagnostics();
    PythonFrontEnd outsider(kPort, &ns(), users.outsider());
    const auto takeOver = [](const PythonFrontEnd& frontEnd) {
        return "startAt " + std::to_string(frontEnd.callbackPort()) + " " +
               std::to_string(frontEnd.pid());
    };
    const std::string openVpn = session->readPidFile();

    session->frontEnd().kill();
    EXPECT_EQ("-> false", other.request(takeOver(other))) << session->diagnostics();
    EXPECT_EQ("!> TTransportException", outsider.request(takeOver(outsider)));

    ASSERT_TRUE(eventually([&] { return !session->daemon().process().running(); },
                           std::chrono::seconds(60)))
        << session->diagnostics();
    EXPECT_EQ(std::optional<int>(0), session->daemon().process().exitStatus());
    EXPECT_TRUE(ProcessManager::isProcessExited(std::stoll(openVpn)));
    EXPECT_TRUE(hasDefaultRoute() && !isHeld()) << session->diagnostics();
    EXPECT_TRUE(other.callbacks().empty()) << other.output();
    const std::string log = session->logText("zavo.log");
    EXPECT_TRUE(contains(log, "Ending the daemon: the front end's process is gone\n")) << log;
    EXPECT_TRUE(contains(log, "Ended: the host's network is put back\n")) << log;
    EXPECT_FALSE(contains(log, "The session is uid " + std::to_string(users.user(1).uid))) << log;
}

// The other member opens 32 request connections that each send one byte of a request and stall:
// a new connection of the owner is answered meanwhile (its stopOpenVPN puts the host back), and
// the daemon closes every stalled connection.
TEST_F(SessionOwnerTest, AStallingMemberHoldsNoRequestOfTheOwner) {
    std::unique_ptr<ConnectionFlood> stalls;
    {
        const NetNamespace::Enter inside(ns());
        stalls =
            std::make_unique<ConnectionFlood>(kPort, 32, users.user(1), std::string(1, '\x80'));
    }
    ASSERT_EQ(32, stalls->opened());
    // As a front end that connects anew for a request does.
    PythonFrontEnd again(kPort, &ns(), users.user(0));
    EXPECT_EQ("-> true", again.request("stopOpenVPN")) << session->diagnostics();
    EXPECT_TRUE(hasDefaultRoute() && !isHeld()) << session->diagnostics();
    EXPECT_TRUE(eventually(
        [&] {
            const NetNamespace::Enter inside(ns());
            return establishedConnections(kPort, users.user(1).uid) == 0;
        },
        std::chrono::seconds(60)))
        << session->diagnostics();
    const std::string log = session->logText("zavo.log");
    const std::string member = "a request connection of uid " + std::to_string(users.user(1).uid);
    EXPECT_TRUE(contains(log, "Closed " + member + ": its request or answer was not through"))
        << log;
    EXPECT_TRUE(contains(log, "Refused " + member + ": it holds 8 request connections already"))
        << log;
}

// The route requests belong to a session's connection. No session yet (the state of every
// daemon the socket unit starts): a member's removeRoutes of the default route and setRoutes of
// routes that would carry all traffic beside it are refused and change nothing; so are they once
// the member has started its session (no connection is up), and for the other member. The
// daemon's end then says truly that the host is as it was.
TEST(SessionOwnerRoutes, RouteRequestsWithoutAConnectionChangeNothing) {
    REQUIRE_NET_ADMIN();
    NetNamespace ns("qro");
    ns.execOrFail(
        "ip link add qd0 type veth peer name qd1 && ip addr add 10.66.0.1/24 dev qd0 && "
        "ip link set qd0 up && ip link set qd1 up && ip route add default via 10.66.0.254");
    TemporaryMember users{2};
    DaemonDir dir;
    users.allowIn(dir);
    auto daemon = std::make_unique<DaemonProcess>(dir, kPort, &ns, users.mounts());
    ASSERT_TRUE(daemon->process().waitForOutput("Starting the server...", 15000))
        << daemon->output();
    PythonFrontEnd owner(kPort, &ns, users.user(0));
    PythonFrontEnd other(kPort, &ns, users.user(1));
    // IPv4 only: the veth pair's IPv6 link-local routes come when the kernel is done with them.
    const auto routes = [&ns] { return ns.execOrFail("ip -4 route show table all"); };
    const std::string before = routes();
    std::string sixteenths = "setRoutes";
    for (int n = 0; n < 16; ++n) {
        sixteenths += " " + std::to_string(n * 16) + ".0.0.0,240.0.0.0,10.66.0.254,";
    }
    const std::vector<std::string> requests = {"removeRoutes 0.0.0.0,0.0.0.0,,", sixteenths,
                                               "setDNSAddresses 10.9.9.1"};
    for (const bool started : {false, true}) {
        if (started) {
            ASSERT_EQ("-> true", owner.request("start")) << dir.text("zavo.log");
        }
        for (PythonFrontEnd* caller : {&owner, &other}) {
            for (const std::string& request : requests) {
                SCOPED_TRACE(std::string(started ? "after" : "before") + " the owner's start, " +
                             (caller == &owner ? "the owner: " : "the other member: ") + request);
                EXPECT_EQ("-> false", caller->request(request)) << dir.text("zavo.log");
                EXPECT_EQ(before, routes());
            }
        }
    }
    daemon->process().signal(SIGTERM);
    ASSERT_TRUE(eventually([&] { return !daemon->process().running(); })) << daemon->output();
    EXPECT_EQ(before, routes());
    EXPECT_TRUE(contains(dir.text("zavo.log"), "Ended: the host's network is put back\n"))
        << dir.text("zavo.log");
}

// Four members hold 8 request connections each that send nothing, all 32 the daemon serves, before
// any session: the owner's start is answered (a waiting connection of another member makes room),
// and so is its next request, on a connection of its own.
TEST(SessionOwnerPool, IdleConnectionsOfMembersMakeRoomForTheOwner) {
    REQUIRE_NET_ADMIN();
    NetNamespace ns("qpl");
    TemporaryMember users{5};
    DaemonDir dir;
    users.allowIn(dir);
    auto daemon = std::make_unique<DaemonProcess>(dir, kPort, &ns, users.mounts());
    ASSERT_TRUE(daemon->process().waitForOutput("Starting the server...", 15000))
        << daemon->output();
    std::vector<std::unique_ptr<ConnectionFlood>> idle;
    {
        const NetNamespace::Enter inside(ns);
        for (std::size_t member = 1; member <= 4; ++member) {
            idle.push_back(std::make_unique<ConnectionFlood>(kPort, 8, users.user(member), ""));
            ASSERT_EQ(8, idle.back()->opened());
        }
        // Taken by the daemon, not waiting in the listener's queue (a connection that sends
        // nothing is taken once the kernel's deferral ends).
        ASSERT_TRUE(eventually(
            [&] {
                const ListenerState state = listenerState(kPort);
                return state.taken == 32 && state.queued == 0;
            },
            std::chrono::seconds(60)))
            << dir.text("zavo.log");
    }
    PythonFrontEnd owner(kPort, &ns, users.user(0));
    // Without room made, the start would wait until a member let go: the members here never do.
    EXPECT_EQ("-> true", owner.request("start", 20000)) << dir.text("zavo.log");
    EXPECT_EQ("-> void", owner.request("stop", 20000)) << dir.text("zavo.log");
    const std::string log = dir.text("zavo.log");
    EXPECT_TRUE(contains(log, "Closed a waiting request connection of uid ")) << log;
    EXPECT_TRUE(contains(log, "when uid " + std::to_string(users.user(0).uid) + " connected"))
        << log;
    {
        const NetNamespace::Enter inside(ns);
        int held = 0;
        for (std::size_t member = 1; member <= 4; ++member) {
            held += establishedConnections(kPort, users.user(member).uid);
        }
        EXPECT_LT(held, 32);
    }
}

}  // namespace
