// The obfs4 client proxy through the laid-out daemon and the Python front end, in the client
// namespace of the OpenVPN test network: a whole session through real obfs4 (our stand-in for
// "shapeshifter-dispatcher" running Debian's obfs4proxy), and with the recording stand-in the
// proxy's command line, pid file, watcher, stops and refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "DaemonSession.h"
#include "Eventually.h"
#include "ObfsProxyStandIn.h"
#include "OpenVpnTestNetwork.h"
#include "Shell.h"
#include "processes/ProcessManager.h"

using namespace testsupport;

namespace {

const int kPort = 9090;  // the client namespace is the test's own
const int kLongWaitMs = 30000;
// 70 characters of an obfs4 certificate's alphabet and base64 padding.
const std::string kCert =
    "q2O0wQk+Lw/9a3bXc8dEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghijklmnopqrs==";
// Longer than the watcher's poll, to see that nothing more arrives.
const auto kQuietTime = std::chrono::milliseconds(1200);

// Fixture for both the Record-mode start tests and the Forward-mode session test. Members are
// destroyed in reverse order of declaration, so after TearDown drops the session, standIn goes
// before the network it lives in.
class ObfsProxyDaemonTest : public ::testing::Test {
protected:
    // The network (its server started with Transport::Obfs4), the stand-in, the daemon and the
    // front end, all in the network's client namespace, with the front end's start sent.
    void setUpDaemon(OpenVpnTestNetwork::Transport transport, ObfsProxyStandIn::Mode mode) {
        // Only the Obfs4 transport gets its server started here; with Udp the fixture starts no
        // server, and the Record-mode tests look only at how the daemon handles the proxy.
        OpenVpnTestNetwork::Options options;
        options.transport = transport;
        network = std::make_unique<OpenVpnTestNetwork>(options);
        if (transport == OpenVpnTestNetwork::Transport::Obfs4) {
            network->startServer();
        }
        // The callback receives the session's run directory and builds the ObfsProxyStandIn there.
        // standIn is therefore set only once DaemonSession has called it, and every test relies on
        // that before touching standIn.
        session = std::make_unique<DaemonSession>(
            *network, kPort, std::vector<BindMount>{}, [&](const DaemonDir& runDir) {
                standIn = std::make_unique<ObfsProxyStandIn>(runDir, mode);
            });
    }

    // Used by the restart test to bring up a fresh daemon on the same directory after the first
    // was killed.
    void startDaemon() { session->startDaemon(); }

    // Both end before the network they run in.
    void TearDown() override { session.reset(); }

    const DaemonDir& dir() const { return session->dir(); }
    PythonFrontEnd& frontEnd() const { return session->frontEnd(); }

    fw_request::OvpnStartArgs proxyArgs(const std::string& cert = kCert,
                                        const std::string& host = "10.201.0.1",
                                        int port = 8443) const {
        fw_request::OvpnStartArgs args;
        args.configText = network->clientConfig();
        args.isObfsProxy = 1;
        args.obfsProxyHost = host;
        args.obfsProxyPort = port;
        args.obfsProxyCert = cert;
        return args;
    }

    // startOpenVPN with the proxy, answered true; the pid of the stand-in's run it started.
    pid_t startProxy() {
        // Counting runs before the request lets the new pid be read as starts()[before]. If no run
        // appears in time, the failed expectation is followed by a return of -1, and callers carry
        // on with that value.
        const size_t before = standIn->starts().size();
        EXPECT_EQ("-> true", frontEnd().startOpenVPN(proxyArgs())) << diagnostics();
        EXPECT_TRUE(eventually([&] { return standIn->starts().size() == before + 1; }))
            << diagnostics();
        const auto starts = standIn->starts();
        return starts.size() > before ? starts[before] : -1;
    }

    // callbacks() holds the whole history, so this is a running total of onObfsCertError() reports
    // since the daemon started. The tests use it as the report that the proxy ended on its own.
    long certErrors() const {
        const auto calls = frontEnd().callbacks();
        return std::count(calls.begin(), calls.end(), "onObfsCertError()");
    }

    // Appending the newline makes the match end at a line end, so "exited, status = 3" does not
    // match a line reading "exited, status = 31".
    bool logHas(const std::string& line) const {
        return dir().text("zavo.log").find(line + "\n") != std::string::npos;
    }

    // Empty when no session exists, so failure messages can be streamed without checking first.
    std::string diagnostics() const { return session ? session->diagnostics() : ""; }

    std::unique_ptr<OpenVpnTestNetwork> network;
    std::unique_ptr<ObfsProxyStandIn> standIn;
    std::unique_ptr<DaemonSession> session;
};

// Record mode over a Udp network: tests read each run's argv with arguments(pid), its pids with
// starts(), and end a run with exit(pid, status).
class ObfsProxyStartTest : public ObfsProxyDaemonTest {
protected:
    void SetUp() override {
        REQUIRE_NET_ADMIN();
        REQUIRE_OPENVPN();
        setUpDaemon(OpenVpnTestNetwork::Transport::Udp, ObfsProxyStandIn::Mode::Record);
    }
};

TEST_F(ObfsProxyStartTest, StartsTheProxyWithItsCommandLineAndRecordsItsPid) {
    const pid_t pid = startProxy();
    const std::vector<std::string> expected = {dir().file("shapeshifter-dispatcher"),
                                               "-transparent",
                                               "-client",
                                               "-state",
                                               dir().file("state"),
                                               "-target",
                                               "10.201.0.1:8443",
                                               "-transports",
                                               "obfs4",
                                               "-options",
                                               "{\"cert\": \"" + kCert + "\", \"iat-mode\": \"1\"}",
                                               "-logLevel",
                                               "DEBUG",
                                               "-enableLogging",
                                               "-proxylistenaddr",
                                               "127.0.0.1:1443"};
    EXPECT_EQ(expected, standIn->arguments(pid));
    EXPECT_EQ(std::to_string(pid), dir().text("sd.pid")) << "digits only, no line end";
    EXPECT_TRUE(logHas("Obfs proxy PID: " + std::to_string(pid))) << diagnostics();
    // The directory passed after -state must exist as a directory once the proxy has started.
    struct stat state;
    EXPECT_TRUE(::stat(dir().file("state").c_str(), &state) == 0 && S_ISDIR(state.st_mode));
}

TEST_F(ObfsProxyStartTest, StopsEndTheProxyWithoutReportingIt) {
    const pid_t first = startProxy();
    // A second start during the session, with or without the proxy, leaves the running one as
    // it is.
    EXPECT_EQ("-> false", frontEnd().startOpenVPN(proxyArgs())) << diagnostics();
    EXPECT_EQ("-> false", frontEnd().startOpenVPN(network->clientConfig())) << diagnostics();
    // Both refused starts left the count at one run, and the first run is still alive with its pid
    // still in sd.pid.
    EXPECT_EQ(1u, standIn->starts().size());
    EXPECT_FALSE(ProcessManager::isProcessExited(first));
    EXPECT_EQ(std::to_string(first), dir().text("sd.pid"));
    // stopOpenVPN must end the proxy itself; processIsGone waits for that pid to vanish.
    EXPECT_EQ("-> true", frontEnd().request("stopOpenVPN"));
    EXPECT_TRUE(processIsGone(first)) << "stopOpenVPN leaves the proxy running";

    // The next session's start runs its own.
    const pid_t second = startProxy();
    // A different pid shows the second session launched a run of its own rather than reusing the
    // first.
    ASSERT_NE(first, second);
    EXPECT_FALSE(ProcessManager::isProcessExited(second));
    EXPECT_EQ(std::to_string(second), dir().text("sd.pid"));
    EXPECT_EQ("-> true", frontEnd().request("stopOpenVPN"));
    EXPECT_TRUE(processIsGone(second)) << "stopOpenVPN leaves the proxy running";
    // After waiting past the watcher's poll, a stop's kill must not look like the proxy ending by
    // itself: no onObfsCertError and no "Obfs proxy process " line in the log.
    std::this_thread::sleep_for(kQuietTime);
    EXPECT_EQ(0, certErrors()) << diagnostics();
    EXPECT_EQ(std::string::npos, dir().text("zavo.log").find("Obfs proxy process "))
        << "the watcher saw a stop's kill:\n"
        << dir().text("zavo.log");
}

// Each way of ending is logged in its own form: SIGKILL from outside gives "killed by signal 9",
// and exit(pid, 3) gives "exited, status = 3".
TEST_F(ObfsProxyStartTest, ProxyEndingOnItsOwnIsReportedOnce) {
    struct Ending {
        const char* name;
        std::function<void(ObfsProxyStandIn&, pid_t)> end;
        const char* logLine;
    };
    const std::vector<Ending> endings = {
        {"killed from outside", [](ObfsProxyStandIn&, pid_t pid) { ::kill(pid, SIGKILL); },
         "Obfs proxy process killed by signal 9"},
        {"exits by itself", [](ObfsProxyStandIn& proxy, pid_t pid) { proxy.exit(pid, 3); },
         "Obfs proxy process exited, status = 3"},
    };
    // reported is cumulative because certErrors counts the whole history: 1 after the first
    // ending, 2 after the second.
    long reported = 0;
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        const pid_t pid = startProxy();
        ending.end(*standIn, pid);
        ++reported;
        // The report must arrive within 3 seconds. The quiet wait after it shows that exactly one
        // report came, not one per poll of the watcher.
        EXPECT_TRUE(eventually([&] { return certErrors() == reported; }, std::chrono::seconds(3)))
            << diagnostics();
        std::this_thread::sleep_for(kQuietTime);
        EXPECT_EQ(reported, certErrors());
        EXPECT_TRUE(logHas(ending.logLine)) << dir().text("zavo.log");
        // The session's OpenVPN still runs: the next start belongs to a session of its own.
        EXPECT_EQ("-> true", frontEnd().request("stopOpenVPN"));
        // Stopping a session whose proxy already ended adds no further report.
        EXPECT_EQ(reported, certErrors());
    }
}

// The two cases run in order on the same path. "missing" unlinks the program, then "not
// executable" writes a 0644 script there, which exists but cannot be run; its log line has the
// error text after the prefix.
TEST_F(ObfsProxyStartTest, ProxyThatCannotStartFailsTheStart) {
    struct Case {
        const char* name;
        std::function<void(const std::string& program)> prepare;
        std::string logLine;
    };
    const std::string program = dir().file("shapeshifter-dispatcher");
    const std::vector<Case> cases = {
        {"missing", [](const std::string& path) { ::unlink(path.c_str()); },
         "No obfs proxy file: " + program},
        {"not executable",
         [](const std::string& path) { writeFile(path, "#!/bin/sh\nexit 0\n", 0644); },
         "Cannot start the obfs proxy: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(program);
        EXPECT_EQ("-> false", frontEnd().startOpenVPN(proxyArgs())) << diagnostics();
        EXPECT_NE(std::string::npos, dir().text("zavo.log").find(c.logLine)) << diagnostics();
    }
    // Neither failed start wrote the proxy's pid file.
    EXPECT_EQ("", dir().text("sd.pid"));
}

// Another user listens on the proxy's port before the daemon starts the proxy: OpenVPN's
// stream must never reach that listener. The client namespace is this test's own, so its
// loopback port 1443 is too.
TEST_F(ObfsProxyStartTest, ProxyPortHeldByAnotherUserIsRefused) {
    ChildProcess attacker;
    const std::string accepted = network->workDir().file("attacker-accepted");
    attacker.start(runAs(kNobody, {"/usr/bin/python3", "-c",
                                   "import socket, sys\n"
                                   "s = socket.socket()\n"
                                   "s.bind(('127.0.0.1', 1443))\n"
                                   "s.listen(8)\n"
                                   "print('listening', flush=True)\n"
                                   "c, _ = s.accept()\n"
                                   "print('accepted a connection', flush=True)\n"
                                   "sys.stdout.flush()\n"
                                   "c.recv(1)\n"}),
                   accepted, &network->clientNamespace());
    // Waiting for "listening" makes sure the port is bound before the start request is sent.
    ASSERT_TRUE(attacker.waitForOutput("listening", 10000)) << attacker.output();

    EXPECT_EQ("-> false", frontEnd().startOpenVPN(proxyArgs())) << diagnostics();
    const std::string line =
        "The obfs4 proxy's port 127.0.0.1:1443 is held by another "
        "process: OpenVPN is not started";
    // The callback carries the log line with its CR LF ending written out as the escaped text
    // \r\n.
    EXPECT_TRUE(frontEnd().waitForCallback("onOvpnLogs(" + line + "\\r\\n)", 5000))
        << diagnostics();
    EXPECT_TRUE(logHas(line)) << dir().text("zavo.log");
    // The daemon checks the port before launching, so the proxy never ran and sd.pid stays empty.
    EXPECT_TRUE(standIn->starts().empty()) << "the proxy was started on a taken port";
    EXPECT_EQ("", dir().text("sd.pid"));
    // No OpenVPN was started to connect there.
    std::this_thread::sleep_for(kQuietTime);
    const auto calls = frontEnd().callbacks();
    EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "onOvpnStarted()"))
        << diagnostics();
    // The listener is still blocked in accept and never printed "accepted", so nothing connected
    // to it.
    EXPECT_TRUE(attacker.running());
    EXPECT_EQ(std::string::npos, attacker.output().find("accepted")) << attacker.output();

    // Once the port is free again the proxy starts and owns it.
    attacker.stop();
    startProxy();
}

// Certificate cases: the quote case would turn the -options text into {"cert": "…", "iat-mode":
// "0", "iat-mode": "1"}; the others are a brace, a space, a newline, 257 characters and an empty
// string. Host cases are an address with trailing text, an octet of 256, a label starting with a
// dash, an empty label and an empty host. Ports outside 1 to 65535 are logged with their number.
TEST_F(ObfsProxyStartTest, HostileStartArgumentsAreRefused) {
    struct Case {
        const char* name;
        std::string cert;
        std::string host;
        int port;
        std::string logLine;
    };
    const std::string refusedCert = "Refused obfs proxy certificate";
    const std::string refusedHost = "Refused obfs proxy host";
    const std::vector<Case> cases = {
        {"quote in the certificate", kCert + "\", \"iat-mode\": \"0", "10.201.0.1", 8443,
         refusedCert},
        {"brace in the certificate", kCert + "}", "10.201.0.1", 8443, refusedCert},
        {"space in the certificate", "abc def", "10.201.0.1", 8443, refusedCert},
        {"line end in the certificate", "abc\ndef", "10.201.0.1", 8443, refusedCert},
        {"certificate too long", std::string(257, 'A'), "10.201.0.1", 8443, refusedCert},
        {"empty certificate", "", "10.201.0.1", 8443, refusedCert},
        {"space in the host", kCert, "a b", 8443, refusedHost},
        {"address with more", kCert, "1.2.3.4;x", 8443, refusedHost},
        {"address out of range", kCert, "1.2.3.256", 8443, refusedHost},
        {"label starting with a dash", kCert, "-obfs.example.net", 8443, refusedHost},
        {"empty label", kCert, "obfs..example.net", 8443, refusedHost},
        {"empty host", kCert, "", 8443, refusedHost},
        {"port 0", kCert, "10.201.0.1", 0, "Refused obfs proxy port: 0"},
        {"port 70000", kCert, "10.201.0.1", 70000, "Refused obfs proxy port: 70000"},
        {"negative port", kCert, "10.201.0.1", -1, "Refused obfs proxy port: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("-> false", frontEnd().startOpenVPN(proxyArgs(c.cert, c.host, c.port)));
        EXPECT_TRUE(logHas(c.logLine)) << dir().text("zavo.log");
    }
    // After all the refused requests, no run of the program happened and sd.pid was never written.
    EXPECT_TRUE(standIn->starts().empty()) << "a refused start ran the proxy";
    EXPECT_EQ("", dir().text("sd.pid"));

    // The checks pass what they must: a host name, the highest port.
    EXPECT_EQ("-> true", frontEnd().startOpenVPN(proxyArgs(kCert, "obfs-1.example.net", 65535)))
        << diagnostics();
    ASSERT_TRUE(eventually([&] { return standIn->starts().size() == 1; }));
    const auto argv = standIn->arguments(standIn->starts()[0]);
    // argv includes the program path at index 0, so index 6 is the value after -target: path,
    // -transparent, -client, -state, its directory, -target, then the target.
    ASSERT_EQ(16u, argv.size());
    EXPECT_EQ("obfs-1.example.net:65535", argv[6]);
}

// Killing the front end makes the daemon exit with status 0 and take the proxy down with it.
TEST_F(ObfsProxyStartTest, FrontEndGoneEndsTheProxy) {
    const pid_t pid = startProxy();
    frontEnd().kill();
    ASSERT_TRUE(eventually([&] { return !session->daemon().process().running(); },
                           std::chrono::seconds(5)));
    EXPECT_EQ(std::optional<int>(0), session->daemon().process().exitStatus()) << diagnostics();
    EXPECT_TRUE(eventually([&] { return ProcessManager::isProcessExited(pid); }))
        << "the proxy outlives the daemon";
}

// A daemon killed by SIGKILL leaves its proxy running. The next daemon's start ends the pid
// recorded in sd.pid and removes the file, so access then returns -1.
TEST_F(ObfsProxyStartTest, RestartEndsTheProxyAnEarlierRunLeft) {
    const pid_t pid = startProxy();
    session->daemon().process().signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !session->daemon().process().running(); }));
    ASSERT_FALSE(ProcessManager::isProcessExited(pid)) << "the proxy outlives a killed daemon";
    startDaemon();
    EXPECT_TRUE(ProcessManager::isProcessExited(pid)) << diagnostics();
    EXPECT_EQ(-1, ::access(dir().file("sd.pid").c_str(), F_OK));
}

// Forward mode over a real obfs4 server needs obfs4proxy installed; the run started by the daemon
// hands on to an obfs4proxy process whose pid obfs4ProxyPid() reports, 0 until it exists.
class ObfsProxySessionTest : public ObfsProxyDaemonTest {
protected:
    void SetUp() override {
        REQUIRE_NET_ADMIN();
        REQUIRE_OPENVPN();
        REQUIRE_OBFS4PROXY();
        setUpDaemon(OpenVpnTestNetwork::Transport::Obfs4, ObfsProxyStandIn::Mode::Forward);
    }
};

TEST_F(ObfsProxySessionTest, WholeSessionGoesThroughObfs4) {
    // The certificate, address and port all come from the network's own obfs4 server, so the
    // handshake can succeed.
    const auto args =
        proxyArgs(network->obfs4Cert(), network->serverAddress(), network->obfs4Port());
    ASSERT_EQ("-> true", frontEnd().startOpenVPN(args)) << diagnostics();
    // sd.pid is read right after the start answered, and is later used to check that stopOpenVPN
    // ended that process.
    const std::string proxyPid = dir().text("sd.pid");
    ASSERT_FALSE(proxyPid.empty());
    EXPECT_TRUE(frontEnd().waitForCallback("onOvpnStarted()", kLongWaitMs)) << diagnostics();
    ASSERT_TRUE(eventually([&] { return standIn->obfs4ProxyPid() != 0; })) << diagnostics();
    EXPECT_EQ("-> true", frontEnd().request("connectOpenVPN " + network->userName() + " " +
                                            network->password()));
    ASSERT_TRUE(frontEnd().waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                           kLongWaitMs))
        << diagnostics();
    // The OpenVPN server listens on its namespace's loopback only, behind the obfs4 server.
    EXPECT_NE(std::string::npos,
              network->serverLog().find("TCP connection established with [AF_INET]127.0.0.1"))
        << diagnostics();

    EXPECT_EQ("-> true", frontEnd().request("stopOpenVPN"));
    // A stop must end both the daemon's proxy process and the obfs4proxy behind it.
    EXPECT_TRUE(processIsGone(std::stoi(proxyPid))) << "stopOpenVPN leaves the proxy running";
    EXPECT_TRUE(eventually([&] {
        return ProcessManager::isProcessExited(standIn->obfs4ProxyPid());
    })) << "the stand-in's obfs4proxy outlives it";
    EXPECT_EQ(0, certErrors()) << diagnostics();
}

// Without a daemon, each case changes one thing in the daemon's line and runs the program
// directly; it must exit with status 2 and print "refused command line". Here argv has no program
// path, so index 9 is the -options value and index 5 the target.
TEST(ObfsProxyStandInTest, RefusesAnyOtherCommandLine) {
    DaemonDir dir;
    ObfsProxyStandIn standIn(dir, ObfsProxyStandIn::Mode::Forward);
    const std::vector<std::string> daemonLine = {
        "-transparent",   "-client",
        "-state",         dir.file("state"),
        "-target",        "10.201.0.1:8443",
        "-transports",    "obfs4",
        "-options",       "{\"cert\": \"" + kCert + "\", \"iat-mode\": \"1\"}",
        "-logLevel",      "DEBUG",
        "-enableLogging", "-proxylistenaddr",
        "127.0.0.1:1443"};
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> change;
    };
    const std::vector<Case> cases = {
        {"an argument less", [](std::vector<std::string>& a) { a.pop_back(); }},
        {"an argument more", [](std::vector<std::string>& a) { a.push_back("-x"); }},
        {"another options text",
         [](std::vector<std::string>& a) { a[9] = "{\"cert\": \"" + kCert + "\"}"; }},
        {"a target without a port", [](std::vector<std::string>& a) { a[5] = "10.201.0.1"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = daemonLine;
        c.change(argv);
        // timeout 10 bounds a run that does not exit. Quoting each argument keeps the JSON's
        // quotes and spaces intact through the shell.
        std::string command = "timeout 10 " + shellQuote(standIn.path());
        for (const auto& argument : argv) {
            command += " " + shellQuote(argument);
        }
        std::string output;
        EXPECT_EQ(2, run(command, &output));
        EXPECT_NE(std::string::npos, output.find("refused command line")) << output;
    }
}

}  // namespace
