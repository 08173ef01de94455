// The daemon's request port on a shared host, against the laid-out daemon: who may use it, whose
// session it is, floods of connections, the descriptors OpenVPN inherits and the modes of the
// daemon's files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionFlood.h"
#include "Daemon.h"
#include "DaemonSession.h"
#include "Eavesdropper.h"
#include "Eventually.h"
#include "Loopback.h"
#include "NetNamespace.h"
#include "ProcessThreads.h"
#include "ScriptedDaemon.h"
#include "SessionNetwork.h"
#include "Shell.h"

using namespace testsupport;

namespace {

const int kLongWaitMs = 30000;
const int kPort = 9090;        // in namespaces of the test's own
const int kServedAtOnce = 32;  // request connections the daemon serves at once

// The permission bits of `path`; -1 when it does not exist.
int modeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The inodes of the sockets the process holds.
std::set<std::string> socketsOf(int pid) {
    std::set<std::string> sockets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* entries = ::opendir(dir.c_str());
    if (entries == nullptr) {
        return sockets;
    }
    while (const dirent* entry = ::readdir(entries)) {
        char target[64] = {};
        if (::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0) {
            sockets.insert(target);
        }
    }
    ::closedir(entries);
    return sockets;
}

// The most memory the process has held, in KiB; 0 when it cannot be read.
long peakMemoryKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The daemon of a fresh run directory, waited for until it serves.
std::unique_ptr<DaemonProcess> startDaemon(const DaemonDir& dir, int port,
                                           const NetNamespace* ns = nullptr,
                                           const std::vector<BindMount>& mounts = {},
                                           const std::vector<std::string>& launcher = {}) {
    auto daemon = std::make_unique<DaemonProcess>(dir, port, ns, mounts, launcher);
    EXPECT_TRUE(daemon->process().waitForOutput("Starting the server...", 15000))
        << daemon->output();
    return daemon;
}

// A user outside the daemon's group: every connection is closed before any request is read, so
// no request reaches the handler and no callback reaches the user; root, asking the same, is
// answered (no session owns the routes yet: the route stays) and may start.
TEST(RequestPortTest, NonMemberIsClosedBeforeAnyRequest) {
    REQUIRE_NET_ADMIN();
    NetNamespace ns("qrp");
    ns.execOrFail(
        "ip link add qd0 type veth peer name qd1 && ip addr add 10.66.0.1/24 dev qd0 && "
        "ip link set qd0 up && ip link set qd1 up && ip route add 10.67.0.0/16 via 10.66.0.254");
    DaemonDir dir;
    auto daemon = startDaemon(dir, kPort, &ns);
    PythonFrontEnd stranger(kPort, &ns, kNobody);
    const std::vector<std::string> requests = {
        "start", "removeRoutes 10.67.0.0,255.255.0.0,10.66.0.254,", "setDNSAddresses 10.66.0.9",
        "startAt " + std::to_string(stranger.callbackPort()) + " " + std::to_string(stranger.pid()),
        "stop"};
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        EXPECT_TRUE(startsWith(stranger.request(request), "!>")) << stranger.output();
    }
    EXPECT_NE("", ns.execOrFail("ip route show 10.67.0.0/16"));
    EXPECT_TRUE(stranger.callbacks().empty()) << stranger.output();
    EXPECT_NE(std::string::npos, dir.text("zavo.log")
                                     .find("Refused a request connection of "
                                           "uid 65534"))
        << dir.text("zavo.log");
    EXPECT_TRUE(daemon->process().running());

    PythonFrontEnd root(kPort, &ns);
    EXPECT_EQ("-> false", root.request("removeRoutes 10.67.0.0,255.255.0.0,10.66.0.254,"));
    EXPECT_NE("", ns.execOrFail("ip route show 10.67.0.0/16"));
    EXPECT_EQ("-> true", root.request("start"));
}

// `start` names the caller's own live process and a port that process listens on, or fails.
TEST(RequestPortTest, StartNeedsTheCallersProcessAndItsListener) {
    REQUIRE_NET_ADMIN();
    TemporaryMember member;
    DaemonDir dir;
    member.allowIn(dir);
    const int port = freeLoopbackPort();
    auto daemon = startDaemon(dir, port, nullptr, member.mounts());
    PythonFrontEnd caller(port, nullptr, member.user());
    PythonFrontEnd otherUser(port, nullptr, kNobody);  // only listens, sends nothing
    BusyLoopbackPort otherProcess;                     // held by the test, not the caller
    ChildProcess ended;
    ended.start({"/bin/true"}, dir.file("true.out"));
    const int endedPid = ended.pid();
    ASSERT_TRUE(eventually([&] { return !ended.running(); }));

    struct Row {
        const char* name;
        int port;
        int pid;
        const char* result;
    };
    const std::vector<Row> rows = {
        {"another user's process and its port", otherUser.callbackPort(), otherUser.pid(),
         "-> false"},
        {"own process, another user's port", otherUser.callbackPort(), caller.pid(), "-> false"},
        {"own process, a port another process holds", otherProcess.port(), caller.pid(),
         "-> false"},
        {"own process, a port nobody listens on", freeLoopbackPort(), caller.pid(), "-> false"},
        {"a process that has ended", caller.callbackPort(), endedPid, "-> false"},
        {"no process", caller.callbackPort(), 0, "-> false"},
        {"own process and its port", caller.callbackPort(), caller.pid(), "-> true"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.result, caller.request("startAt " + std::to_string(row.port) + " " +
                                             std::to_string(row.pid)))
            << caller.output() << dir.text("zavo.log");
    }
    EXPECT_TRUE(otherUser.callbacks().empty());
    EXPECT_NE(std::string::npos,
              dir.text("zavo.log")
                  .find("Refused start of uid " + std::to_string(member.user().uid) + ": process " +
                        std::to_string(otherUser.pid()) + " is not the caller's"))
        << dir.text("zavo.log");
}

// Callbacks reach only the process named at start: a front end listening on [::] with
// IPV6_V6ONLY does not serve 127.0.0.1, and no callback connection is opened while another
// process's listener holds the port (it took the port while the front end's was gone).
// Another user listening on 127.0.0.1 at the port receives nothing, at start and at every
// reconnection; a front end that listens there gets its callbacks before and after.
TEST(RequestPortTest, CallbacksReachOnlyTheFrontEndsProcess) {
    REQUIRE_NET_ADMIN();
    NetNamespace ns("qcb");
    ScriptedDaemon daemon(ns);
    PythonFrontEnd& frontEnd = daemon.frontEnd();
    const int kNoHost = 9;  // the engine's HostResolveFailed: onNoHost
    ASSERT_EQ("-> true", frontEnd.request("start")) << daemon.diagnostics();
    ASSERT_TRUE(daemon.engine().raise(kNoHost, "vpn.example"));
    ASSERT_TRUE(frontEnd.waitForCallback("onNoHost()", 10000)) << daemon.diagnostics();

    const NetNamespace::Enter inside(ns);
    struct Row {
        const char* name;
        const char* address;  // the named process's listener
        bool v6Only;
        bool closedBeforeTheCallbacks;
        const char* start;
    };
    const std::vector<Row> rows = {
        {"an IPv6-only listener on [::]", "::", true, false, "-> false"},
        {"a listener gone before the callbacks connect", "127.0.0.1", false, true, "-> true"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The test's own process is the front end root names here.
        auto listener = std::make_unique<TestListener>(row.address, 0, row.v6Only);
        const int port = listener->port();
        EXPECT_EQ(row.start, frontEnd.request("startAt " + std::to_string(port) + " " +
                                              std::to_string(::getpid())))
            << daemon.diagnostics();
        if (row.closedBeforeTheCallbacks) {
            listener.reset();
        }
        Eavesdropper attacker("127.0.0.1", port, kNobody, &ns);
        for (int callback = 0; callback < 3; ++callback) {
            ASSERT_TRUE(daemon.engine().raise(kNoHost, "vpn.example")) << daemon.diagnostics();
        }
        EXPECT_EQ(0, attacker.bytesReceived()) << attacker.output() << daemon.diagnostics();
    }
    EXPECT_NE(std::string::npos,
              daemon.log().find("is not opened: a listener there is another process's"))
        << daemon.log();

    const std::size_t before = frontEnd.callbacks().size();
    EXPECT_EQ("-> true", frontEnd.request("start"));
    ASSERT_TRUE(daemon.engine().raise(kNoHost, "vpn.example"));
    EXPECT_TRUE(frontEnd.waitForCallback("onNoHost()", 10000, before)) << daemon.diagnostics();
}

// A member's request is answered while another user floods the request port with idle
// connections and the host's socket table is large: the daemon asks the kernel about each peer
// socket alone, never reading whole tables. The daemon, the listeners and the flood share a
// network namespace of the test's own. How soon it is answered is a figure of
// ./scripts/bench.sh, beside the same request on a quiet table.
TEST(RequestPortTest, MemberIsServedDuringAFloodOnALargeSocketTable) {
    REQUIRE_NET_ADMIN();
    NetNamespace ns("qfl");
    TemporaryMember member;
    DaemonDir dir;
    member.allowIn(dir);
    auto daemon = startDaemon(dir, kPort, &ns, member.mounts());
    // Started before the flood; it connects at its first request.
    PythonFrontEnd frontEnd(kPort, &ns, member.user());
    std::unique_ptr<ListenerCrowd> crowd;
    std::unique_ptr<ConnectionFlood> flood;
    {
        const NetNamespace::Enter inside(ns);
        crowd = std::make_unique<ListenerCrowd>(30000);
        flood = std::make_unique<ConnectionFlood>(kPort, 1000, kNobody);
    }
    ASSERT_EQ(30000, crowd->listening());
    ASSERT_EQ(1000, flood->opened());

    EXPECT_EQ("-> true", frontEnd.request("start", kLongWaitMs))
        << frontEnd.output() << dir.text("zavo.log");
    EXPECT_NE(std::string::npos, dir.text("zavo.log")
                                     .find("Refused a request connection of "
                                           "uid 65534"))
        << dir.text("zavo.log");
    EXPECT_TRUE(daemon->process().running()) << daemon->output();
}

// While no daemon listens on its port, any other user may: the README's example front end asks
// the kernel whose listener it reached before it sends anything, and sends an impostor of
// another user, who answers every request as the daemon would, not a byte of the configuration
// (with its private key), the user name or the password.
TEST(RequestPortTest, TheExampleFrontEndSendsAnImpostorNothing) {
    const int port = freeLoopbackPort();
    Impostor impostor("127.0.0.1", port, kNobody);
    TempDir work("example");
    const std::string config = work.file("client.ovpn");
    const std::vector<std::string> secrets = {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "alice.example",
                                              "correct horse battery"};
    writeFile(config,
              "client\nremote 10.255.0.1 1194\n<key>\n-----BEGIN PRIVATE KEY-----\n" + secrets[0] +
                  "\n-----END PRIVATE KEY-----\n</key>\n",
              0600);
    ChildProcess example;
    startExampleFrontEnd(example, port, config, secrets[1], secrets[2], work.file("output"));
    ASSERT_TRUE(eventually([&] { return !example.running(); }, std::chrono::seconds(90)))
        << example.output();
    EXPECT_EQ(std::optional<int>(1), example.exitStatus()) << example.output();
    EXPECT_NE(std::string::npos,
              example.output().find("127.0.0.1:" + std::to_string(port) +
                                    " is not the daemon's: its listener is not root's"))
        << example.output();
    EXPECT_TRUE(eventually([&] { return impostor.accepted() == 1; })) << impostor.output();
    const std::string received = impostor.received();
    for (const std::string& secret : secrets) {
        EXPECT_EQ(std::string::npos, received.find(secret)) << secret;
    }
    EXPECT_EQ("", received) << "sent before it knew whom it reached";
}

// The example's check of who holds the far end of a connection: a socket of root is the
// daemon's, another user's is not, also once closed after sending (no process holds it then, and
// the kernel may show it as root's).
TEST(RequestPortTest, TheExampleFrontEndsCheckOfThePeer) {
    EXPECT_EQ("root True\nnobody False\nnobody-closed False\n", examplePeerVerdicts());
}

// What the example's connection to the daemon's port reached: root's listener that keeps it is
// the daemon, a connection closed at once is the daemon not serving this user (the closed socket
// has no inode, and may show as root's), another user's listener that keeps it is an impostor.
TEST(RequestPortTest, TheExampleFrontEndTellsAClosedConnectionFromAnImpostor) {
    EXPECT_EQ("root daemon\nroot-closing closed\nnobody other\n", exampleReachVerdicts());
}

// A user outside the daemon's group who runs the README's example front end is told that the
// daemon does not serve that user and to check the group, never that the port is another user's,
// and never with a traceback: the daemon closes such a connection as soon as it has accepted it,
// and its far end then has no inode (and may show as root's) while the connection reads as ended.
// A few runs, since when the example looks decides what it sees.
TEST(RequestPortTest, TheExampleFrontEndTellsAUserOutsideTheGroupToCheckIt) {
    REQUIRE_NET_ADMIN();
    NetNamespace ns("qxo");
    DaemonDir dir;
    auto daemon = startDaemon(dir, kPort, &ns);
    TempDir work("example");
    const std::string config = work.file("client.ovpn");
    writeFile(config, "client\ndev tun\n", 0644);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ChildProcess example;
        startExampleFrontEnd(example, kPort, config, "tester", "pw",
                             work.file("output" + std::to_string(run)), &ns, kNobody);
        ASSERT_TRUE(eventually([&] { return !example.running(); }, std::chrono::seconds(60)))
            << example.output();
        const std::string output = example.output();
        EXPECT_EQ(std::optional<int>(1), example.exitStatus()) << output;
        EXPECT_NE(std::string::npos, output.find("it does not serve this user")) << output;
        EXPECT_NE(std::string::npos, output.find("a member of the daemon's group")) << output;
        EXPECT_EQ(std::string::npos, output.find("not the daemon's")) << output;
        EXPECT_EQ(std::string::npos, output.find("Traceback")) << output;
    }
    EXPECT_NE(std::string::npos, dir.text("zavo.log")
                                     .find("Refused a request connection of uid "
                                           "65534"))
        << dir.text("zavo.log");
    EXPECT_TRUE(daemon->process().running()) << daemon->output();
}

// The port of the socket the process `pid` listens on in `ns`, as `ss` shows it; 0 when none.
int listeningPortOf(const NetNamespace& ns, pid_t pid) {
    std::istringstream lines(ns.execOrFail("ss -Hltnp"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("pid=" + std::to_string(pid) + ",") != std::string::npos) {
            std::istringstream fields(line);
            std::string state, received, sent, local;
            fields >> state >> received >> sent >> local;
            return std::stoi(local.substr(local.rfind(':') + 1));
        }
    }
    return 0;
}

// Any local user can connect to the example front end's callback port and call its callbacks as
// the daemon would: it serves only connections whose far end a process of root holds, so another
// user's onAssignedIP and onAuthenticationFailed are dropped unread, whether the caller waits for
// the answers or writes its calls and closes at once (the kernel may show a socket no process
// holds any more as root's). The daemon's own callbacks are still believed: the session runs to
// its end.
TEST(RequestPortTest, TheExampleFrontEndBelievesOnlyTheDaemonsCallbacks) {
    REQUIRE_NET_ADMIN();
    NetNamespace ns("qfc");
    ScriptedDaemon daemon(ns);
    TempDir work("example");
    const std::string config = work.file("client.ovpn");
    writeFile(config, "client\ndev tun\n", 0600);
    ChildProcess example;
    startExampleFrontEnd(example, ScriptedDaemon::kPort, config, "tester", "pw",
                         work.file("output"), &ns);
    // Logged in: it waits for the outcome.
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<std::string> calls = daemon.engine().calls();
            return std::find(calls.begin(), calls.end(), "connect tester") != calls.end();
        },
        std::chrono::seconds(30)))
        << example.output() << daemon.diagnostics();
    const int port = listeningPortOf(ns, example.pid());
    ASSERT_NE(0, port) << example.output();
    const std::string dropped = "dropped a callback connection that is not the daemon's\n";
    int forgeries = 0;
    for (const bool unread : {false, true}) {
        SCOPED_TRACE(unread ? "written at once, closed unread" : "each waiting for its answer");
        const std::string forged = forgeCallbacks(port, unread, kNobody, &ns);
        EXPECT_EQ(std::string::npos, forged.find("answered")) << forged;
        ++forgeries;
        EXPECT_TRUE(eventually([&] {
            return countOf(example.output(), dropped) == static_cast<std::size_t>(forgeries);
        })) << example.output()
            << forged;
    }
    const int kMgmtConnected = 2, kTunnelIpAssigned = 7;
    ASSERT_TRUE(daemon.engine().raise(kMgmtConnected, "")) << daemon.diagnostics();
    ASSERT_TRUE(daemon.engine().raise(kTunnelIpAssigned, "10.8.0.6")) << daemon.diagnostics();
    ASSERT_TRUE(eventually([&] { return !example.running(); }, std::chrono::seconds(60)))
        << example.output() << daemon.diagnostics();
    const std::string output = example.output();
    EXPECT_EQ(std::optional<int>(0), example.exitStatus()) << output << daemon.diagnostics();
    for (const char* forgedOnly : {"10.254.0.6", "refused"}) {
        EXPECT_EQ(std::string::npos, output.find(forgedOnly)) << output;
    }
    for (const char* believed :
         {"management link up\n", "tunnel up: 10.8.0.6\n", "session done\n"}) {
        EXPECT_NE(std::string::npos, output.find(believed)) << output;
    }
}

// The daemon serves on the listening socket the service manager made and handed over (systemd's
// socket activation): a member's start is answered on it, and the OpenVPN it starts sees none of
// the service manager's variables. The service manager (here the test) holds the port also while
// no daemon runs, so that another user cannot take it in between, and the next daemon serves on
// the same socket.
TEST(RequestPortTest, ServesOnTheSocketTheServiceManagerHandsOver) {
    REQUIRE_NET_ADMIN();
    TemporaryMember member;
    HandedOverSocket socket;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "the first daemon" : "the next daemon");
        DaemonDir dir;
        member.allowIn(dir);
        // OpenVPN's stand-in writes down its environment and waits to be ended.
        const std::string environment = dir.file("openvpn-environment");
        ASSERT_EQ(0, ::unlink(dir.file("veskbinary").c_str()));
        writeFile(dir.file("veskbinary"),
                  "#!/bin/sh\nenv > " + shellQuote(environment) + "\nexec sleep 60\n", 0755);
        std::unique_ptr<DaemonProcess> daemon;
        {
            const HandedOverSocket::Inheritable handing(socket);
            daemon = startDaemon(dir, socket.port(), nullptr, member.mounts(), socket.launcher());
        }
        EXPECT_EQ(1u, socketsOf(daemon->process().pid()).count(socket.inode()))
            << "the daemon does not hold the socket it was handed";
        {
            PythonFrontEnd frontEnd(socket.port(), nullptr, member.user());
            EXPECT_EQ("-> true", frontEnd.request("start"))
                << frontEnd.output() << dir.text("zavo.log");
            EXPECT_EQ("-> true", frontEnd.startOpenVPN("client\ndev tun\n"))
                << dir.text("zavo.log");
            ASSERT_TRUE(eventually([&] { return !dir.text("openvpn-environment").empty(); }));
            EXPECT_EQ(std::string::npos, dir.text("openvpn-environment").find("LISTEN_"))
                << dir.text("openvpn-environment");
        }
        // Its front end gone, the daemon ends; the port stays the service manager's.
        ASSERT_TRUE(
            eventually([&] { return !daemon->process().running(); }, std::chrono::seconds(60)))
            << daemon->output();
        EXPECT_EQ(std::optional<int>(0), daemon->process().exitStatus()) << daemon->output();
        EXPECT_THROW(Eavesdropper("127.0.0.1", socket.port(), kNobody), std::runtime_error);
    }
}

// A member of the daemon's group (in the user database the daemon sees, not the host's) runs a
// whole session; meanwhile another user's requests are refused, OpenVPN holds none of the
// daemon's sockets, and every file the daemon made is private.
class MemberSessionTest : public SessionNetworkTest {
protected:
    void SetUp() override {
        SessionNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        session = std::make_unique<DaemonSession>(
            *network, kPort, member.mounts(), [&](const DaemonDir& dir) { member.allowIn(dir); },
            member.user());
    }

    TemporaryMember member;
    std::unique_ptr<DaemonSession> session;
};

TEST_F(MemberSessionTest, RunsAWholeSessionThatIsItsOwn) {
    PythonFrontEnd& frontEnd = session->frontEnd();
    const int openVpn = session->connect(network->password());
    ASSERT_GT(openVpn, 0) << session->diagnostics();
    ASSERT_TRUE(frontEnd.waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                         kLongWaitMs))
        << session->diagnostics();

    // Root is another user here: refused while the member's session runs.
    PythonFrontEnd root(kPort, &network->clientNamespace());
    for (const char* request : {"start", "removeRoutes 0.0.0.0,0.0.0.0,,", "stopOpenVPN"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ("-> false", root.request(request));
    }
    EXPECT_TRUE(root.callbacks().empty());
    EXPECT_NE(
        std::string::npos,
        session->logText("zavo.log").find("Refused start of uid 0: another user's session runs"));
    PythonFrontEnd stranger(kPort, &network->clientNamespace(), kNobody);
    EXPECT_TRUE(startsWith(stranger.request("stopOpenVPN"), "!>"));

    // OpenVPN shares no socket with the daemon: not its listener, not a connection.
    const std::set<std::string> daemonSockets = socketsOf(session->daemon().process().pid());
    ASSERT_FALSE(daemonSockets.empty());
    for (const std::string& socket : socketsOf(openVpn)) {
        EXPECT_EQ(0u, daemonSockets.count(socket)) << socket;
    }

    ASSERT_TRUE(eventually([&] { return !session->logText("zavo_ovpn.log").empty(); }));
    struct Row {
        const char* name;
        int mode;
    };
    for (const Row& row : std::vector<Row>{{"zavo.log", 0600},
                                           {"zavo_ovpn.log", 0600},
                                           {"ovpn.pid", 0600},
                                           {"out", 0700},
                                           {"out/log.txt", 0600}}) {
        EXPECT_EQ(row.mode, modeOf(session->dir().file(row.name))) << row.name;
    }

    EXPECT_EQ("-> true", frontEnd.request("disconnectOpenVPN"));
    EXPECT_TRUE(frontEnd.waitForCallback("onOvpnDisconnectedOk()", 5000));
    EXPECT_EQ("-> true", frontEnd.request("stopOpenVPN"));
    EXPECT_TRUE(eventually([&] { return processIsGone(openVpn); }, std::chrono::seconds(10)));
}

// The same with systemd's own socket activation, which starts the daemon on the first
// connection to the socket it holds.
TEST(RequestPortTest, ServesWhenSystemdActivatesIt) {
    REQUIRE_NET_ADMIN();
    TemporaryMember member;
    DaemonDir dir;
    member.allowIn(dir);
    const int port = freeLoopbackPort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    DaemonProcess daemon(dir, port, nullptr, member.mounts(),
                         {"/usr/bin/systemd-socket-activate", "--listen=" + address});
    ASSERT_TRUE(daemon.process().waitForOutput("Listening on " + address, 15000))
        << daemon.output();
    PythonFrontEnd frontEnd(port, nullptr, member.user());
    EXPECT_EQ("-> true", frontEnd.request("start")) << frontEnd.output() << daemon.output();
    EXPECT_NE(std::string::npos, daemon.output().find("Starting the server...")) << daemon.output();
}

// Log, pid file and folder an earlier run left with wider modes are narrowed at start.
TEST(RequestPortTest, NarrowsWhatAnEarlierRunLeft) {
    DaemonDir dir;
    struct Row {
        const char* name;
        bool folder;
        int before;
        int after;
    };
    const std::vector<Row> rows = {{"zavo.log", false, 0644, 0600},
                                   {"zavo_ovpn.log", false, 0666, 0600},
                                   {"sd.pid", false, 0644, 0600},  // empty: left in place
                                   {"out", true, 0755, 0700},
                                   {"out/log.txt", false, 0604, 0600}};
    for (const Row& row : rows) {
        if (row.folder) {
            ASSERT_EQ(0, ::mkdir(dir.file(row.name).c_str(), 0700));
        } else {
            writeFile(dir.file(row.name), row.name == std::string("sd.pid") ? "\n" : "old\n");
        }
        ASSERT_EQ(0, ::chmod(dir.file(row.name).c_str(), row.before));
    }
    const int port = freeLoopbackPort();
    auto daemon = startDaemon(dir, port);
    for (const Row& row : rows) {
        EXPECT_EQ(row.after, modeOf(dir.file(row.name))) << row.name;
    }
    EXPECT_EQ("old\n", dir.text("zavo.log")) << "narrowed, not replaced";
}

// Floods of 1,500 connections from root and from a stranger, under the usual descriptor limit
// and under one too small for the connection limit: the daemon stays up, holds a bounded amount
// of memory, never refuses root and serves a new front end once the flood is gone.
struct FloodCase {
    const char* name;
    int descriptorLimit;
    std::optional<TestUser> user;
    const char* logged;  // a line the flood leaves in "zavo.log"; null: none is sure
};

class FloodTest : public ::testing::TestWithParam<FloodCase> {};

// 32 connections of 4 MiB at most, and the daemon's own memory. Every connection holding its
// announced string would be over 6 GB. The thread checker keeps shadow memory beside every
// byte the daemon touches, so its build gets more room.
#if defined(__SANITIZE_THREAD__)
constexpr long kFloodPeakKiB = 2048L * 1024;
#else
constexpr long kFloodPeakKiB = 512L * 1024;
#endif

TEST_P(FloodTest, DaemonStaysUpAndServesAfterwards) {
    const FloodCase& flood = GetParam();
    rlimit own{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &own));
    if (own.rlim_max < 2000) {
        GTEST_SKIP() << "the test cannot hold 1,500 connections";
    }
#if defined(__SANITIZE_ADDRESS__)
    if (flood.descriptorLimit < 64) {
        // Its type check reads memory through a pipe of its own: with no descriptor left it
        // reports every type it has not met yet as wrong and ends the daemon.
        GTEST_SKIP() << "the undefined-behaviour checker needs descriptors of its own";
    }
#endif
    DaemonDir dir;
    const int port = freeLoopbackPort();
    auto daemon =
        startDaemon(dir, port, nullptr, {},
                    {"/usr/bin/prlimit", "--nofile=" + std::to_string(flood.descriptorLimit)});
    const int pid = daemon->process().pid();
    {
        ConnectionFlood connections(port, 1500, flood.user);
        EXPECT_EQ(1500, connections.opened());
        // The daemon has taken what it will: it has emptied its accept queue or serves as many
        // connections as it may, has read all that came on each connection it holds and, all
        // its threads waiting, is done with what it read. Nothing is asserted about the time
        // that takes.
        ListenerState state;
        EXPECT_TRUE(eventually(
            [&] {
                state = listenerState(port);
                return state.listening && state.unread == 0 &&
                       (state.queued == 0 || state.taken >= kServedAtOnce) &&
                       allThreadsWaitInSystemCalls(pid);
            },
            std::chrono::seconds(120), std::chrono::milliseconds(50)))
            << state.queued << " queued, " << state.taken << " taken, " << state.unread
            << " of them unread";
        EXPECT_TRUE(daemon->process().running()) << daemon->output();
        EXPECT_LT(peakMemoryKiB(pid), kFloodPeakKiB) << "32 connections of 4 MiB at most";
    }
    EXPECT_TRUE(daemon->process().running()) << daemon->output();
    PythonFrontEnd frontEnd(port);
    EXPECT_EQ("-> true", frontEnd.request("start", kLongWaitMs))
        << frontEnd.output() << dir.text("zavo.log");
    EXPECT_TRUE(daemon->process().running()) << daemon->output();
    const std::string log = dir.text("zavo.log");
    if (flood.logged != nullptr) {
        EXPECT_NE(std::string::npos, log.find(flood.logged)) << log;
    }
    EXPECT_EQ(std::string::npos, log.find("Refused a request connection of uid 0")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, FloodTest,
    ::testing::Values(
        // The connections still queued when the flood ends are closed by then.
        FloodCase{"Root1024", 1024, std::nullopt,
                  "Refused a request connection of a peer without a socket owner"},
        FloodCase{"Stranger1024", 1024, kNobody, "Refused a request connection of uid 65534"},
        // Without a descriptor left the daemon can neither read the kernel's tables nor write
        // its log: the peers it cannot identify are closed.
        FloodCase{"Root24", 24, std::nullopt, nullptr}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
