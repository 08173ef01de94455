// One daemon per host, and the OpenVPN pid file that ends with its process: the laid-out daemon
// in the test network's client namespace with its stores (and its host lock) in a private mount
// namespace, the Python front end, the real OpenVPN server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonSession.h"
#include "Eventually.h"
#include "HostStores.h"
#include "IpJson.h"
#include "PacketFilterState.h"
#include "SessionNetwork.h"

using namespace testsupport;

namespace {

const int kPort = 9090;  // the client namespace is the test's own
const int kLongWaitMs = 30000;

// What a second daemon must leave as it is: the first one's files (content, identity, mode) and
// the host's network.
struct Snapshot {
    std::map<std::string, std::string> files;
    // The daemon's log, kept apart: the first daemon may still log its own session's events.
    std::string log;
    std::vector<std::string> routes;
    std::string preferences;
    std::string dynamicStore;

    bool operator==(const Snapshot& other) const {
        return files == other.files && routes == other.routes && preferences == other.preferences &&
               dynamicStore == other.dynamicStore;
    }
};

std::ostream& operator<<(std::ostream& out, const Snapshot& snapshot) {
    for (const auto& file : snapshot.files) {
        out << file.first << ": " << file.second << "\n";
    }
    for (const std::string& route : snapshot.routes) {
        out << route << "\n";
    }
    return out << snapshot.preferences << "\n" << snapshot.dynamicStore << "\n";
}

class OneDaemonTest : public SessionNetworkTest {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        OpenVpnTestNetwork::Options options;
        options.clientDefaultRoute = true;
        options.pushDns = true;
        return options;
    }

    void SetUp() override {
        SessionNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        stores = std::make_unique<HostStores>(network->clientLinkName(), HostStores::Dns::Manual,
                                              std::vector<std::string>{"10.201.0.10"});
        session = std::make_unique<DaemonSession>(*network, kPort, stores->mounts());
    }

    // Connects and waits for the tunnel address; OpenVPN's pid.
    int connect(const std::string& fields = "") {
        const std::size_t from = session->frontEnd().callbacks().size();
        const int pid = session->connect(network->password(), fields);
        EXPECT_TRUE(session->frontEnd().waitForCallback(
            "onAssignedIP(" + network->firstClientAddress(), kLongWaitMs, from))
            << session->diagnostics();
        return pid;
    }

    std::vector<std::string> routeLines() const {
        const NetNamespace::Enter inside(network->clientNamespace());
        return ipv4RouteLines(true);
    }

    bool hasDefaultRoute() const { return hasRoute("0.0.0.0/0 via " + network->serverAddress()); }
    // Whether the kill switch holds: its packet filter is in place.
    bool isHeld() const { return packetFilterHolds(network->clientNamespace()); }
    bool hasRoute(const std::string& fragment) const {
        for (const std::string& line : routeLines()) {
            if (line.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The daemon's directory (the identity, mode and owner of each entry, the content of the
    // files that record what the daemon runs and changed, and its log's text) and the host's
    // network.
    Snapshot snapshot() const {
        Snapshot now;
        std::string listing;
        run("ls -A " + shellQuote(session->dir().path()), &listing);
        std::istringstream names(listing);
        for (std::string name; std::getline(names, name);) {
            const std::string path = session->dir().file(name);
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0) {
                continue;
            }
            std::string& entry = now.files[name];
            entry = std::to_string(info.st_ino) + " " + std::to_string(info.st_mode) + " " +
                    std::to_string(info.st_uid);
            if (name == "ovpn.pid" || name == "sd.pid" || name == "host-changes") {
                entry += " " + std::to_string(info.st_mtim.tv_nsec) + " " + readFile(path);
            } else if (name == "zavo.log") {
                now.log = readFile(path);
            }
        }
        now.routes = routeLines();
        now.preferences = stores->preferencesJson();
        now.dynamicStore = stores->dynamicStoreJson();
        return now;
    }

    std::unique_ptr<HostStores> stores;
    std::unique_ptr<DaemonSession> session;
};

TEST_F(OneDaemonTest, ASecondDaemonExitsAtOnceAndTouchesNothing) {
    const int openVpn = connect("isKillSwitch=1 isForceDNSSetup=1");
    ASSERT_GT(openVpn, 0) << session->diagnostics();
    ASSERT_TRUE(eventually([&] { return isHeld(); })) << session->diagnostics();
    // The pushed servers are the session's last change of the host.
    ASSERT_TRUE(eventually([&] {
        return stores->manualServersJson() == "[\"10.8.0.53\", \"10.8.0.54\"]";
    })) << stores->manualServersJson();
    ASSERT_NE("", session->logText("host-changes")) << "the session's changes are journalled";
    const Snapshot before = snapshot();

    // From the first one's directory, and from a directory of its own: the host is the same.
    const DaemonDir otherDir;
    for (const DaemonDir* dir : {&session->dir(), &otherDir}) {
        SCOPED_TRACE(dir == &otherDir ? "another directory" : "the same directory");
        DaemonProcess second(*dir, kPort + 1, &network->clientNamespace(), stores->mounts());
        ASSERT_TRUE(
            eventually([&] { return !second.process().running(); }, std::chrono::seconds(10)))
            << "the second daemon still runs: " << second.output();
        EXPECT_EQ(std::optional<int>(1), second.process().exitStatus()) << second.output();
        EXPECT_NE(std::string::npos, second.output().find("another quillon daemon runs"))
            << second.output();
        EXPECT_EQ(std::string::npos, second.output().find("Starting the server"))
            << second.output();
        const Snapshot after = snapshot();
        EXPECT_EQ(before, after);
        // The log was only written on by the first daemon: what it held stays, and nothing of
        // the second daemon's is in it.
        EXPECT_EQ(before.log, after.log.substr(0, before.log.size())) << after.log;
        EXPECT_EQ(std::string::npos, after.log.find("Not serving", before.log.size())) << after.log;
        EXPECT_EQ(std::string::npos, after.log.find("another quillon daemon")) << after.log;
        EXPECT_EQ(0, ::kill(openVpn, 0)) << "the first daemon's OpenVPN was ended";
    }
    EXPECT_EQ("", otherDir.text("zavo.log")) << "the second daemon wrote its log";
    EXPECT_EQ("", otherDir.text("ovpn.pid"));

    // The first daemon still holds its session and puts the host back.
    EXPECT_TRUE(session->daemon().process().running()) << session->diagnostics();
    EXPECT_EQ("-> true", session->frontEnd().request("stopOpenVPN")) << session->diagnostics();
    EXPECT_TRUE(eventually([&] { return hasDefaultRoute() && !isHeld(); }))
        << session->diagnostics();
}

TEST_F(OneDaemonTest, TheOpenVpnPidFileGoesWithACleanStop) {
    const int openVpn = connect();
    ASSERT_GT(openVpn, 0) << session->diagnostics();
    EXPECT_EQ(std::to_string(openVpn), session->readPidFile());
    EXPECT_EQ("-> true", session->frontEnd().request("stopOpenVPN")) << session->diagnostics();
    EXPECT_TRUE(processIsGone(openVpn));
    EXPECT_EQ("", session->readPidFile()) << "ovpn.pid is left after stopOpenVPN answered";

    // A second session writes it again, and its stop removes it again.
    const int again = connect();
    ASSERT_GT(again, 0) << session->diagnostics();
    EXPECT_EQ(std::to_string(again), session->readPidFile());
    EXPECT_EQ("-> true", session->frontEnd().request("stopOpenVPN")) << session->diagnostics();
    EXPECT_EQ("", session->readPidFile());
}

TEST_F(OneDaemonTest, TheOpenVpnPidFileGoesWhenOpenVpnEndsOnItsOwn) {
    const int openVpn = connect();
    ASSERT_GT(openVpn, 0) << session->diagnostics();
    const std::size_t from = session->frontEnd().callbacks().size();
    ASSERT_EQ(0, ::kill(openVpn, SIGTERM));
    EXPECT_TRUE(session->frontEnd().waitForCallback("onOvpnTerminated()", kLongWaitMs, from))
        << session->diagnostics();
    EXPECT_TRUE(eventually([&] { return session->readPidFile().empty(); }))
        << "ovpn.pid is left after OpenVPN ended: " << session->readPidFile();
    EXPECT_TRUE(session->daemon().process().running()) << session->diagnostics();
}

// The place of the host lock must be root's alone: anything else there makes the daemon exit
// with status 1 before it touches anything; a fresh place is made private.
struct LockPlaceCase {
    const char* name;
    const char* setUp;  // shell commands run in the scratch /var ($1) before the daemon starts
    bool starts;
    const char* message;
};

void PrintTo(const LockPlaceCase& c, std::ostream* out) { *out << c.name; }

class LockPlace : public ::testing::TestWithParam<LockPlaceCase> {};

TEST_P(LockPlace, IsRootsAloneOrTheDaemonTouchesNothing) {
    const LockPlaceCase& c = GetParam();
    const DaemonDir dir;
    const ScratchVar scratch;
    writeFile(dir.file("ovpn.pid"), "0");  // the first start step would remove it
    runOrFail("sh -c " + shellQuote(c.setUp) + " sh " + shellQuote(scratch.file("")));
    BusyLoopbackPort taken;  // a daemon that starts ends right after its first steps
    const std::string cannotListen =
        "quillon: cannot listen on 127.0.0.1:" + std::to_string(taken.port());
    std::string output;
    const int status = run(daemonCommand(dir, scratch, {std::to_string(taken.port())}), &output);
    EXPECT_EQ(1, status) << output;
    if (c.starts) {
        EXPECT_NE(std::string::npos, output.find(cannotListen)) << output;
        struct stat directory {};
        struct stat file {};
        ASSERT_EQ(0, ::lstat(scratch.file("run/quillon").c_str(), &directory));
        ASSERT_EQ(0, ::lstat(scratch.file("run/quillon/daemon.lock").c_str(), &file));
        EXPECT_TRUE(S_ISDIR(directory.st_mode));
        EXPECT_EQ(0700u, directory.st_mode & 07777);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(0600u, file.st_mode & 07777);
        EXPECT_EQ("", dir.text("ovpn.pid"));
        return;
    }
    EXPECT_NE(std::string::npos, output.find(std::string("quillon: ") + c.message)) << output;
    EXPECT_EQ(std::string::npos, output.find(cannotListen)) << output;
    EXPECT_EQ("0", dir.text("ovpn.pid")) << "the daemon went on after the lock";
    EXPECT_EQ("", dir.text("zavo.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LockPlace,
    ::testing::Values(
        LockPlaceCase{"Fresh", ":", true, ""},
        LockPlaceCase{"Existing",
                      "mkdir -m 700 \"$1/run/quillon\" && : > \"$1/run/quillon/daemon.lock\" && "
                      "chmod 600 \"$1/run/quillon/daemon.lock\"",
                      true, ""},
        LockPlaceCase{"DirectoryOpenToOthers", "mkdir -m 755 \"$1/run/quillon\"", false,
                      "/var/run/quillon is not a directory of this user's own"},
        LockPlaceCase{"DirectoryOfAnotherUser",
                      "mkdir -m 700 \"$1/run/quillon\" && chown 65534 \"$1/run/quillon\"", false,
                      "/var/run/quillon is not a directory of this user's own"},
        LockPlaceCase{"DirectoryALink",
                      "mkdir -m 700 \"$1/elsewhere\" && ln -s \"$1/elsewhere\" \"$1/run/quillon\"",
                      false, "cannot open /var/run/quillon"},
        LockPlaceCase{"FileALink",
                      "mkdir -m 700 \"$1/run/quillon\" && : > \"$1/target\" && "
                      "ln -s \"$1/target\" \"$1/run/quillon/daemon.lock\"",
                      false, "cannot open /var/run/quillon/daemon.lock"},
        LockPlaceCase{"FileOpenToOthers",
                      "mkdir -m 700 \"$1/run/quillon\" && : > \"$1/run/quillon/daemon.lock\" && "
                      "chmod 644 \"$1/run/quillon/daemon.lock\"",
                      false, "/var/run/quillon/daemon.lock is not a file of this user's own"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
