// The daemon's directory on a small file system of its own, against the real OpenVPN test server:
// a member's flood of refused requests leaves the daemon's log within its bound, and a disk that
// someone filled neither turns the owner's kill switch off nor makes startOpenVPN fail other than
// with false and a reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ConnectionFlood.h"
#include "Daemon.h"
#include "DaemonSession.h"
#include "Eventually.h"
#include "FileSystemConditions.h"
#include "NetNamespace.h"
#include "SessionNetwork.h"
#include "Shell.h"

using namespace testsupport;

namespace {

const int kLongWaitMs = 30000;
const int kPort = 9090;  // in namespaces of the test's own
// Behind the server's side, reached only through the client's default route.
const char* const kOutside = "198.18.77.1";
// The bound of each log the README gives.
const std::size_t kLogBound = 1024 * 1024;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& word : argv) {
        line += (line.empty() ? "" : " ") + shellQuote(word);
    }
    return line;
}

// The owner (the first member) has started its session; the second member is at hand. The
// daemon's directory is a tmpfs with 8 MiB to spare.
class FullDiskTest : public SessionNetworkTest {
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
        network->serverNamespace().execOrFail(std::string("ip addr add ") + kOutside +
                                              "/32 dev lo");
        session = std::make_unique<DaemonSession>(
            *network, kPort, users.mounts(),
            [&](const DaemonDir& dir) {
                users.allowIn(dir);
                ownFileSystem = std::make_unique<TmpfsOver>(dir.path(), 8 << 20);
            },
            users.user(0));
        ASSERT_TRUE(reaches(kOutside));
    }

    bool reaches(const std::string& address) const {
        return network->clientNamespace().reaches(address);
    }

    PythonFrontEnd& owner() { return session->frontEnd(); }

    TemporaryMember users{2};
    std::unique_ptr<TmpfsOver> ownFileSystem;  // outlives the daemon
    std::unique_ptr<DaemonSession> session;
};

// The other member pipelines 30,000 stop requests, each refused: the log stays within its bound
// (the refusal is written once and then counted). Then someone fills the disk, between the
// owner's startOpenVPN and connectOpenVPN: the kill switch still engages (its changes recorded in
// the journal) and nothing leaves outside the tunnel.
TEST_F(FullDiskTest, AFloodAndAFullDiskLeaveTheOwnersKillSwitchOn) {
    const int requests = 30000;
    std::string flood;
    ASSERT_EQ(0,
              network->clientNamespace().exec(
                  commandLine(runAs(users.user(1), requestFloodCommand(kPort, requests))), &flood))
        << flood;
    EXPECT_EQ("answered " + std::to_string(requests) + "\n", flood);
    const std::string log = session->logText("zavo.log");
    EXPECT_LE(log.size(), kLogBound);
    EXPECT_LE(session->logText("zavo.log.1").size(), kLogBound);
    EXPECT_TRUE(contains(log, "Refused stop of uid " + std::to_string(users.user(1).uid) +
                                  ": another user's session runs\n"))
        << log.substr(0, 2000);

    ASSERT_EQ("-> true", owner().startOpenVPN(network->clientConfig(), "isKillSwitch=1"))
        << session->diagnostics();
    ASSERT_TRUE(owner().waitForCallback("onOvpnStarted()", kLongWaitMs)) << session->diagnostics();
    fill(session->dir().path());
    const std::size_t from = owner().callbacks().size();
    ASSERT_EQ("-> true",
              owner().request("connectOpenVPN " + network->userName() + " " + network->password()));
    ASSERT_TRUE(
        owner().waitForCallback("onAssignedIP(" + network->firstClientAddress(), kLongWaitMs, from))
        << session->diagnostics();
    EXPECT_TRUE(eventually([&] { return !reaches(kOutside); })) << session->diagnostics();
    EXPECT_NE("", session->logText("host-changes"));
    for (const std::string& call : owner().callbacks()) {
        EXPECT_FALSE(contains(call, "not engaged")) << call;
    }
}

// startOpenVPN on a full disk answers false and says why, first as a log line to the front end;
// once there is room again, the session starts.
TEST_F(FullDiskTest, StartOpenVpnOnAFullDiskAnswersFalseWithItsReason) {
    fill(session->dir().path());
    EXPECT_EQ("-> false", owner().startOpenVPN(network->clientConfig(), "isKillSwitch=1"))
        << session->diagnostics();
    EXPECT_TRUE(owner().waitForCallback("onOvpnLogs(OpenVPN not started: ", 5000))
        << session->diagnostics();
    EXPECT_EQ("", session->readPidFile());

    ASSERT_EQ(0, ::unlink(session->dir().file("filler").c_str()));
    EXPECT_GT(session->connect(network->password(), "isKillSwitch=1"), 0) << session->diagnostics();
    ASSERT_TRUE(
        owner().waitForCallback("onAssignedIP(" + network->firstClientAddress(), kLongWaitMs))
        << session->diagnostics();

    // The session idles: its traffic counters come every second, and no log grows with them.
    ASSERT_TRUE(owner().waitForCallback("onTrafficStats(", kLongWaitMs)) << session->diagnostics();
    const auto logs = [&] {
        return session->logText("out/log.txt") + "\n---\n" + session->logText("zavo.log") +
               "\n---\n" + session->logText("zavo_ovpn.log");
    };
    const std::string before = logs();
    std::size_t from = owner().callbacks().size();
    for (int second = 0; second < 3; ++second) {
        ASSERT_TRUE(owner().waitForCallback("onTrafficStats(", kLongWaitMs, from))
            << session->diagnostics();
        from = owner().callbacks().size();
    }
    EXPECT_EQ(before, logs());
    // Standard output holds the daemon's start, and nothing of OpenVPN's management replies.
    EXPECT_EQ("Starting the server...\n", session->daemon().output());
}

}  // namespace
