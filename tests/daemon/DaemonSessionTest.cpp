// Whole sessions through the laid-out daemon: the Python front end and a copy of the daemon's
// run directory in the client namespace of the OpenVPN test network, against its real server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "DaemonSession.h"
#include "Eventually.h"
#include "HeldAnswer.h"
#include "IcmpEcho.h"
#include "SessionNetwork.h"
#include "Shell.h"
#include "processes/ProcessManager.h"

using namespace testsupport;

namespace {

const int kLongWaitMs = 30000;
const int kPort = 9090;  // the client namespace is the test's own

// Every file below `directory`, recursively.
void filesBelow(const std::string& directory, std::vector<std::string>& files) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = directory + "/" + name;
        if (entry->d_type == DT_DIR) {
            filesBelow(path, files);
        } else if (entry->d_type == DT_REG) {
            files.push_back(path);
        }
    }
    ::closedir(dir);
}

class DaemonSessionTest : public SessionNetworkTest {
protected:
    void SetUp() override {
        SessionNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        session = std::make_unique<DaemonSession>(*network, kPort);
        frontEnd = &session->frontEnd();
    }

    int connect(const std::string& password) { return session->connect(password); }
    std::string readPidFile() const { return session->readPidFile(); }
    std::string diagnostics() const { return session->diagnostics(); }
    std::string logText(const std::string& name) const { return session->logText(name); }

    // Waits for the callback `first` after the first `from` callbacks, then for `then` after it.
    bool calledInOrder(const std::string& first, const std::string& then, std::size_t from) {
        if (!frontEnd->waitForCallback(first, kLongWaitMs, from)) {
            return false;
        }
        const std::vector<std::string> callbacks = frontEnd->callbacks();
        const std::size_t at =
            std::find(callbacks.begin() + from, callbacks.end(), first) - callbacks.begin();
        return frontEnd->waitForCallback(then, kLongWaitMs, at + 1);
    }

    std::unique_ptr<DaemonSession> session;
    PythonFrontEnd* frontEnd = nullptr;
};

TEST_F(DaemonSessionTest, WholeSessionReachesTheFrontEnd) {
    const int pid = connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                          kLongWaitMs))
        << diagnostics();
    EXPECT_TRUE(frontEnd->waitForCallback("onOvpnConnected()", 1000));
    EXPECT_TRUE(frontEnd->waitForCallback("onTrafficStats(", 5000)) << diagnostics();
    EXPECT_TRUE(frontEnd->waitForCallback("onOvpnLogs(", 1000));
    EXPECT_EQ(std::to_string(pid), readPidFile()) << "digits only, no line end";

    EXPECT_EQ("-> true", frontEnd->request("disconnectOpenVPN"));
    EXPECT_TRUE(frontEnd->waitForCallback("onOvpnDisconnectedOk()", 1000));
    EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
    EXPECT_TRUE(ProcessManager::isProcessExited(pid)) << "OpenVPN is left running";

    // A configuration that would make the root daemon run a program never starts.
    EXPECT_EQ("-> false", frontEnd->startOpenVPN(network->clientConfig("up /bin/true\n")));

    const std::string log = logText("zavo.log");
    for (const char* line :
         {"BackendRequestHandler::startOpenVPN\n", "BackendRequestHandler::connectOpenVPN\n",
          "BackendRequestHandler::disconnectOpenVPN\n", "BackendRequestHandler::stopOpenVPN\n",
          "Refused option: up\n"}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    }
    EXPECT_NE(std::string::npos, log.find("event type: 0 details: " + std::to_string(pid) + "\n"));
    EXPECT_NE(std::string::npos, log.find("event type: 7 details: "));
    const std::string ovpnLog = logText("zavo_ovpn.log");
    EXPECT_NE(std::string::npos, ovpnLog.find("Initialization Sequence Completed\r\n\n"))
        << ovpnLog;

    std::vector<std::string> files;
    filesBelow(session->dir().path(), files);
    for (const auto& file : files) {
        if (file.find("/lib") == std::string::npos && file != session->dir().daemon()) {
            EXPECT_EQ(std::string::npos, readFile(file).find(network->password())) << file;
        }
    }
}

// Hostile configurations: each is refused under the option name OpenVPN would read, and no
// OpenVPN runs anything it asks for (every one would leave a marker file behind).
struct HostileStart {
    std::string label;
    std::string config;
    std::string refused;
    std::string marker;  // the file OpenVPN would make if it ran the configuration
};

TEST_F(DaemonSessionTest, HostileConfigurationsStartNothing) {
    const DaemonDir& dir = session->dir();
    const std::string script = dir.file("marker.sh");
    writeFile(script, "#!/bin/sh\ntouch '" + dir.file("marker-up") + "'\n", 0755);
    const std::string included = dir.file("included.ovpn");
    writeFile(included, "writepid " + dir.file("marker-config") + "\n");
    const std::string ca = readFile(network->caFile());
    // A script that would leave the marker `name`.
    const auto markerScript = [&](const std::string& name) {
        const std::string path = dir.file(name + ".sh");
        writeFile(path, "#!/bin/sh\ntouch '" + dir.file(name) + "'\n", 0755);
        return path;
    };
    const std::string credentials = "<auth-user-pass>\n" + network->userName() + "\n" +
                                    network->password() + "\n</auth-user-pass>\n";

    const std::vector<HostileStart> cases = {
        // Inline credentials: an OpenVPN let through would connect and run its script alone.
        {"quoted script option",
         network->clientConfig("\"up\" " + script + "\n<auth-user-pass>\n" + network->userName() +
                               "\n" + network->password() + "\n</auth-user-pass>\n"),
         "up", "marker-up"},
        {"byte-order mark before writepid",
         "\xEF\xBB\xBFwritepid " + dir.file("marker-bom") + "\n" + network->clientConfig(),
         "writepid", "marker-bom"},
        {"writepid after an inline block's end tag with text",
         network->clientConfig("<extra-certs>\n" + ca + "</extra-certs>x\nwritepid " +
                               dir.file("marker-block") + "\n"),
         "writepid", "marker-block"},
        {"double-dashed log", network->clientConfig("--log " + dir.file("marker-log") + "\n"),
         "log", "marker-log"},
        {"setenv opt writepid",
         network->clientConfig("setenv opt writepid " + dir.file("marker-setenv") + "\n"),
         "writepid", "marker-setenv"},
        {"quoted config of another file", network->clientConfig("\"config\" " + included + "\n"),
         "config", "marker-config"},
        // A script level that would let scripts run, and setenv opt in its forms.
        {"script-security 2, then up",
         network->clientConfig("script-security 2\nup " + markerScript("marker-level") + "\n" +
                               credentials),
         "up", "marker-level"},
        {"setenv opt script-security 3, then setenv opt up",
         network->clientConfig("setenv opt script-security 3\nsetenv opt up " +
                               markerScript("marker-opt") + "\n" + credentials),
         "up", "marker-opt"},
        {"setenv opt setenv opt up",
         network->clientConfig("script-security 2\nsetenv opt setenv opt up " +
                               markerScript("marker-nested") + "\n" + credentials),
         "up", "marker-nested"},
        {"setenv opt quoted log",
         network->clientConfig("setenv opt \"log\" " + dir.file("marker-optlog") + "\n"), "log",
         "marker-optlog"},
    };
    for (const auto& c : cases) {
        const std::string answer = frontEnd->startOpenVPN(c.config);
        EXPECT_EQ("-> false", answer) << c.label;
        if (answer != "-> false") {
            // Let through: give its OpenVPN the time to show what it runs before the next start.
            eventually([&] { return ::access(dir.file(c.marker).c_str(), F_OK) == 0; },
                       std::chrono::seconds(20));
            frontEnd->request("stopOpenVPN");
        }
    }
    EXPECT_EQ("", readPidFile()) << "an OpenVPN was started";

    // The daemon still starts what may run.
    connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(", kLongWaitMs)) << diagnostics();
    EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));

    const std::string log = logText("zavo.log");
    for (const auto& c : cases) {
        EXPECT_NE(std::string::npos, log.find("Refused option: " + c.refused + "\n"))
            << c.label << "\n"
            << log;
        EXPECT_EQ(-1, ::access(dir.file(c.marker).c_str(), F_OK)) << c.label;
    }
}

// A refused password, and connectOpenVPN again in the same session with the right one.
TEST_F(DaemonSessionTest, WrongPasswordReportsAuthenticationFailed) {
    connect("wrong-password");
    EXPECT_TRUE(frontEnd->waitForCallback("onAuthenticationFailed()", kLongWaitMs))
        << diagnostics();
    const std::size_t refused = frontEnd->callbacks().size();
    EXPECT_EQ("-> true", frontEnd->request("connectOpenVPN " + network->userName() + " " +
                                           network->password()));
    EXPECT_TRUE(frontEnd->waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                          kLongWaitMs, refused))
        << diagnostics();
    EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
}

// A configuration whose inline key is encrypted: OpenVPN asks for the key's passphrase, which the
// daemon cannot give. The attempt ends at once: the reason, then onOvpnTerminated, and OpenVPN
// has ended; nothing waits.
TEST_F(DaemonSessionTest, AnEncryptedKeyEndsTheAttemptWithTheReason) {
    TempDir keys("enckey");
    runOrFail(
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -aes256 "
        "-pass pass:a-passphrase -out " +
        keys.file("key.pem"));
    const std::string config =
        network->clientConfig("<cert>\n" + readFile(network->caFile()) + "</cert>\n<key>\n" +
                              readFile(keys.file("key.pem")) + "</key>\n");
    ASSERT_EQ("-> true", frontEnd->startOpenVPN(config, "")) << diagnostics();
    ASSERT_TRUE(frontEnd->waitForCallback("onOvpnStarted()", kLongWaitMs)) << diagnostics();
    int pid = 0;
    ASSERT_TRUE(eventually([&] {
        const std::string text = readPidFile();
        pid = text.empty() ? 0 : std::atoi(text.c_str());
        return pid > 0;
    })) << diagnostics();
    const std::size_t from = frontEnd->callbacks().size();
    EXPECT_EQ("-> true", frontEnd->request("connectOpenVPN " + network->userName() + " " +
                                           network->password()));
    const std::string reason =
        "onOvpnLogs(The private key is encrypted: give the configuration a key without a "
        "passphrase\\r\\n)";
    ASSERT_TRUE(calledInOrder(reason, "onOvpnTerminated()", from)) << diagnostics();
    EXPECT_TRUE(eventually([&] { return processIsGone(pid); })) << diagnostics();
    const std::vector<std::string> callbacks = frontEnd->callbacks();
    EXPECT_EQ(std::find(callbacks.begin() + from, callbacks.end(), "onAssignedIP(10.8.0.6)"),
              callbacks.end());
    EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
}

// A server with a static challenge whose verification checks the code: a password without the
// response sends nothing and tells the question; a wrong code is refused by the server; the
// right one, in OpenVPN's SCRV1 form, brings the tunnel up, all in one session.
TEST_F(DaemonSessionTest, AStaticChallengeIsToldAndAnsweredInOpenVpnsForm) {
    const auto base64 = [](const std::string& text) {
        std::string encoded = runOrFail("printf %s " + shellQuote(text) + " | base64 -w0");
        return encoded;
    };
    const std::string answer = "SCRV1:" + base64(network->password()) + ":" + base64("492817");
    const std::string wrong = "SCRV1:" + base64(network->password()) + ":" + base64("000000");
    // The server accepts the password only together with the code.
    network->removeUser(network->userName());
    network->addUser(network->userName(), answer);
    ASSERT_EQ("-> true", frontEnd->startOpenVPN(
                             network->clientConfig("static-challenge \"Enter MFA code\" 1\n"), ""))
        << diagnostics();
    const auto connectWith = [&](const std::string& password) {
        const std::size_t from = frontEnd->callbacks().size();
        EXPECT_EQ("-> true",
                  frontEnd->request("connectOpenVPN " + network->userName() + " " + password));
        return from;
    };
    std::size_t from = connectWith(network->password());
    const std::string question = "onOvpnLogs(Static challenge (echo 1): Enter MFA code\\r\\n)";
    ASSERT_TRUE(calledInOrder(question, "onAuthenticationFailed()", from)) << diagnostics();
    EXPECT_EQ(std::string::npos, network->serverLog().find("TLS: Username/Password authentication"))
        << "nothing reached the server\n"
        << diagnostics();

    from = connectWith(wrong);
    ASSERT_TRUE(frontEnd->waitForCallback("onAuthenticationFailed()", kLongWaitMs, from))
        << diagnostics();
    from = connectWith(answer);
    EXPECT_TRUE(frontEnd->waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                          kLongWaitMs, from))
        << diagnostics();
    EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
}

// connectOpenVPN with a user name or password longer than OpenVPN takes answers false and tells
// the front end why; pressed twice (at once, and 0.3 s apart) it brings up one session whose
// tunnel carries traffic.
TEST_F(DaemonSessionTest, ConnectRefusesOverlongCredentialsAndTakesTwoPresses) {
    const std::string reason =
        "onOvpnLogs(The user name or the password is longer than 255 bytes, more than OpenVPN "
        "takes; nothing was sent\\r\\n)";
    size_t sessions = 0;
    for (int delayMs : {0, 300}) {
        SCOPED_TRACE("second press after " + std::to_string(delayMs) + " ms");
        const std::size_t from = frontEnd->callbacks().size();
        ASSERT_EQ("-> true", frontEnd->startOpenVPN(network->clientConfig())) << diagnostics();
        ASSERT_TRUE(frontEnd->waitForCallback("onOvpnStarted()", kLongWaitMs, from));
        for (const std::string& credentials : {network->userName() + " " + std::string(256, 'p'),
                                               std::string(256, 'u') + " " + network->password()}) {
            EXPECT_EQ("-> false", frontEnd->request("connectOpenVPN " + credentials));
        }
        EXPECT_TRUE(frontEnd->waitForCallback(reason, 5000, from)) << diagnostics();
        const std::string press =
            "connectOpenVPN " + network->userName() + " " + network->password();
        EXPECT_EQ("-> true", frontEnd->request(press));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        EXPECT_EQ("-> true", frontEnd->request(press));
        ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                              kLongWaitMs, from))
            << diagnostics();
        EXPECT_TRUE(icmpEchoAnswered(network->clientNamespace(), "10.8.0.1")) << diagnostics();
        ++sessions;
        size_t assigned = 0;
        for (const std::string& callback : frontEnd->callbacks()) {
            assigned += callback.rfind("onAssignedIP(", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(assigned, sessions) << "one outcome per session";
        EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
    }
    const std::vector<std::string> callbacks = frontEnd->callbacks();
    for (const std::string& callback : callbacks) {
        EXPECT_EQ(callback.rfind("onAuthenticationFailed", 0), std::string::npos) << callback;
        EXPECT_EQ(callback.rfind("onOvpnTerminated", 0), std::string::npos) << callback;
    }
}

// How often a callback after the first `from` starts with `call`.
std::size_t countCallbacks(const PythonFrontEnd& frontEnd, const std::string& call,
                           std::size_t from = 0) {
    const std::vector<std::string> callbacks = frontEnd.callbacks();
    return std::count_if(callbacks.begin() + std::min(from, callbacks.size()), callbacks.end(),
                         [&](const std::string& callback) { return callback.rfind(call, 0) == 0; });
}

// The server goes away and comes back, twice: each time the front end hears the loss and then,
// once OpenVPN has reconnected on its own, the tunnel's address again, and the tunnel carries
// traffic. With auth-nocache OpenVPN asks for the credentials again at each reconnect, and the
// daemon gives it the session's; they are written nowhere.
struct ServerBackRow {
    const char* name;
    const char* extraLines;
    std::size_t credentialsAsked;  // how often OpenVPN asks again in the two returns
};

std::ostream& operator<<(std::ostream& out, const ServerBackRow& row) { return out << row.name; }

class ServerBackTest : public DaemonSessionTest,
                       public ::testing::WithParamInterface<ServerBackRow> {};

INSTANTIATE_TEST_SUITE_P(Configurations, ServerBackTest,
                         ::testing::Values(ServerBackRow{"CachedCredentials", "", 0},
                                           ServerBackRow{"AuthNoCache", "auth-nocache\n", 2}),
                         [](const ::testing::TestParamInfo<ServerBackRow>& info) {
                             return info.param.name;
                         });

TEST_P(ServerBackTest, TheTunnelIsReportedUpAgain) {
    const std::string address = "onAssignedIP(" + network->firstClientAddress() + ")";
    ASSERT_EQ("-> true", frontEnd->startOpenVPN(network->clientConfig(GetParam().extraLines)))
        << diagnostics();
    ASSERT_TRUE(frontEnd->waitForCallback("onOvpnStarted()", kLongWaitMs)) << diagnostics();
    ASSERT_EQ("-> true", frontEnd->request("connectOpenVPN " + network->userName() + " " +
                                           network->password()));
    ASSERT_TRUE(frontEnd->waitForCallback(address, kLongWaitMs)) << diagnostics();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("the server's return " + std::to_string(round));
        const std::size_t from = frontEnd->callbacks().size();
        network->stopServer();
        ASSERT_TRUE(frontEnd->waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
            << diagnostics();
        network->startServer();
        ASSERT_TRUE(frontEnd->waitForCallback(address, kLongWaitMs, from)) << diagnostics();
        EXPECT_TRUE(icmpEchoAnswered(network->clientNamespace(), "10.8.0.1")) << diagnostics();
        EXPECT_EQ(1u, countCallbacks(*frontEnd, "onAssignedIP(", from)) << diagnostics();
    }
    EXPECT_EQ(0u, countCallbacks(*frontEnd, "onAuthenticationFailed")) << diagnostics();
    EXPECT_EQ(0u, countCallbacks(*frontEnd, "onOvpnTerminated")) << diagnostics();
    EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
    EXPECT_EQ(GetParam().credentialsAsked,
              countOf(logText("zavo.log"), "event type: 14 details: \n"))
        << diagnostics();

    std::vector<std::string> files;
    filesBelow(session->dir().path(), files);
    for (const auto& file : files) {
        if (file.find("/lib") == std::string::npos && file != session->dir().daemon()) {
            EXPECT_EQ(std::string::npos, readFile(file).find(network->password())) << file;
        }
    }
}

// The server refuses the login when OpenVPN reconnects: the front end hears it as a refused
// login, the tunnel does not come back, and stopOpenVPN ends the session.
TEST_F(DaemonSessionTest, ALoginRefusedAtAReconnectIsReported) {
    const int pid = connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(", kLongWaitMs)) << diagnostics();
    network->removeUser(network->userName());
    const std::size_t from = frontEnd->callbacks().size();
    network->stopServer();
    ASSERT_TRUE(frontEnd->waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
        << diagnostics();
    network->startServer();
    EXPECT_TRUE(frontEnd->waitForCallback("onAuthenticationFailed()", kLongWaitMs, from))
        << diagnostics();
    EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
    EXPECT_EQ(0u, countCallbacks(*frontEnd, "onAssignedIP(", from)) << diagnostics();
    EXPECT_TRUE(ProcessManager::isProcessExited(pid));
}

// disconnectOpenVPN, then connectOpenVPN: the daemon links up to the running OpenVPN again, and
// everything the link brings comes again: onOvpnConnected, the counters, and a later loss of
// the server.
TEST_F(DaemonSessionTest, LinkingUpAgainBringsTheCountersAndLaterLosses) {
    connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(", kLongWaitMs)) << diagnostics();
    ASSERT_TRUE(frontEnd->waitForCallback("onTrafficStats(", kLongWaitMs)) << diagnostics();
    ASSERT_EQ("-> true", frontEnd->request("disconnectOpenVPN"));
    const std::size_t from = frontEnd->callbacks().size();
    ASSERT_EQ("-> true", frontEnd->request("connectOpenVPN " + network->userName() + " " +
                                           network->password()));
    EXPECT_TRUE(frontEnd->waitForCallback("onOvpnConnected()", kLongWaitMs, from)) << diagnostics();
    EXPECT_TRUE(frontEnd->waitForCallback("onTrafficStats(", kLongWaitMs, from)) << diagnostics();
    network->stopServer();
    EXPECT_TRUE(frontEnd->waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
        << diagnostics();
    EXPECT_EQ(0u, countCallbacks(*frontEnd, "onOvpnTerminated", from)) << diagnostics();
    EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
}

TEST_F(DaemonSessionTest, OpenVpnKilledFromOutsideReportsTerminated) {
    const int pid = connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(", kLongWaitMs)) << diagnostics();
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(frontEnd->waitForCallback("onOvpnTerminated()", 10000)) << diagnostics();
}

// Once the front end's process is gone, the daemon ends OpenVPN and itself (status 0): nothing
// else would end them. How soon (the daemon learns of the end at once) is a figure of
// ./scripts/bench.sh.
TEST_F(DaemonSessionTest, FrontEndGoneEndsTheDaemonAndOpenVpn) {
    const int pid = connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(", kLongWaitMs)) << diagnostics();
    frontEnd->kill();
    ASSERT_TRUE(eventually([&] { return !session->daemon().process().running(); },
                           std::chrono::seconds(60)))
        << diagnostics();
    EXPECT_EQ(std::optional<int>(0), session->daemon().process().exitStatus()) << diagnostics();
    EXPECT_TRUE(eventually([&] { return ProcessManager::isProcessExited(pid); }));
}

// Sessions back to back in one daemon run, each begun as soon as the one before has ended, in
// every order of ending a front end may use.
TEST_F(DaemonSessionTest, SessionsBackToBackWhateverEndedTheLastOne) {
    enum class End { StopOnly, DisconnectThenStop, OpenVpnKilled };
    struct Row {
        const char* name;
        End end;
    };
    // The session after "stopOpenVPN alone" reaches its tunnel only when the engine's stop also
    // ends its management connection (otherwise its connect finds the old one still marked as
    // up and the session never connects).
    const std::vector<Row> rows = {{"stopOpenVPN alone", End::StopOnly},
                                   {"disconnectOpenVPN, stopOpenVPN", End::DisconnectThenStop},
                                   {"OpenVPN killed", End::OpenVpnKilled}};
    const char* before = "nothing";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("the session ending with: ") + row.name +
                     "; the one before ended with: " + before);
        before = row.name;
        const std::size_t from = frontEnd->callbacks().size();
        connect(network->password());
        const bool up = frontEnd->waitForCallback(
            "onAssignedIP(" + network->firstClientAddress() + ")", kLongWaitMs, from);
        EXPECT_TRUE(up) << diagnostics();
        const int pid = std::stoi(readPidFile());
        if (!up) {
            // The next rows still run, from a clean end of this one.
            frontEnd->request("disconnectOpenVPN");
            frontEnd->request("stopOpenVPN");
            continue;
        }
        switch (row.end) {
            case End::DisconnectThenStop:
                EXPECT_EQ("-> true", frontEnd->request("disconnectOpenVPN"));
                EXPECT_TRUE(frontEnd->waitForCallback("onOvpnDisconnectedOk()", 1000, from));
                [[fallthrough]];
            case End::StopOnly:
                EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
                break;
            case End::OpenVpnKilled:
                ::kill(pid, SIGKILL);
                EXPECT_TRUE(frontEnd->waitForCallback("onOvpnTerminated()", 10000, from))
                    << diagnostics();
                break;
        }
        EXPECT_TRUE(eventually([&] { return ProcessManager::isProcessExited(pid); }));
    }
}

// The callbacks of a session end when its stopOpenVPN answers: a refused login whose
// onAuthenticationFailed still waits behind a held callback, then the stop, then the next
// session: nothing of the first comes after its stop (no late onAuthenticationFailed or
// onOvpnTerminated, none of the old OpenVPN's last output lines).
TEST_F(DaemonSessionTest, NoCallbackOfAStoppedSessionComesAfterItsStop) {
    const TempDir holdDir("hold");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string release = holdDir.file("release" + std::to_string(round));
        ASSERT_EQ(0, ::mkfifo(release.c_str(), 0666));
        ASSERT_EQ("-> void", frontEnd->request("hold onOvpnConnected " + release));
        const std::size_t first = frontEnd->callbacks().size();
        const int refusedPid = connect("wrong-password");
        ASSERT_TRUE(frontEnd->waitForCallback("onOvpnConnected()", kLongWaitMs, first))
            << diagnostics();
        // The refusal has reached the daemon; its callback waits behind the held one.
        ASSERT_TRUE(eventually(
            [&] { return logText("zavo.log").find("event type: 8 ") != std::string::npos; },
            std::chrono::seconds(30)))
            << diagnostics();
        ASSERT_EQ("-> true", frontEnd->request("stopOpenVPN"));
        const std::size_t stopped = frontEnd->callbacks().size();
        {
            std::ofstream releasing(release);
            releasing << "go" << std::endl;
        }
        EXPECT_TRUE(ProcessManager::isProcessExited(refusedPid));

        connect(network->password());
        ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                              kLongWaitMs, stopped))
            << diagnostics();
        ASSERT_EQ("-> true", frontEnd->request("stopOpenVPN"));
        const std::vector<std::string> all = frontEnd->callbacks();
        for (std::size_t i = stopped; i < all.size(); ++i) {
            const std::string& callback = all[i];
            EXPECT_EQ(std::string::npos, callback.find("onAuthenticationFailed")) << i;
            EXPECT_EQ(std::string::npos, callback.find("onOvpnTerminated")) << i;
            EXPECT_EQ(std::string::npos, callback.find("process exiting")) << callback;
        }
        EXPECT_NE(std::string::npos,
                  logText("zavo.log")
                      .find("Callback onAuthenticationFailed dropped: its session "
                            "has ended"))
            << diagnostics();
        ::unlink(release.c_str());
        // The next round's login starts the numbering of "event type" lines afresh.
        writeFile(session->dir().file("zavo.log"), "");
    }
}

// A front end busy with a callback does not hold up the end of the session: stopOpenVPN answers
// while the daemon still waits for the answer, which the test holds until after the stop. A
// stop that waited for the callback would be answered only after the daemon gave it up (its
// 10 s receive time-out, logged as "not delivered"); the stop itself takes a fraction of that.
TEST_F(DaemonSessionTest, StopOpenVpnAnswersWhileACallbackIsHeld) {
    const int pid = connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(", kLongWaitMs)) << diagnostics();
    HeldAnswer held;
    ASSERT_EQ("-> void", frontEnd->request(held.holdCommand("onTrafficStats")));
    ASSERT_TRUE(held.waitUntilHeld()) << diagnostics();
    EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
    EXPECT_EQ(std::string::npos, logText("zavo.log").find("Callback onTrafficStats not delivered"))
        << "stopOpenVPN answered once the held callback was given up\n"
        << diagnostics();
    EXPECT_TRUE(ProcessManager::isProcessExited(pid));
    // Let go, the held callback completes: the next callback, which goes once the daemon has
    // read that answer, is delivered on the same connection.
    ASSERT_TRUE(held.release()) << diagnostics();
    const std::size_t from = frontEnd->callbacks().size();
    EXPECT_EQ("-> true", frontEnd->request("disconnectOpenVPN"));
    EXPECT_TRUE(frontEnd->waitForCallback("onOvpnDisconnectedOk()", kLongWaitMs, from))
        << diagnostics();
    EXPECT_EQ(std::string::npos, logText("zavo.log").find("not delivered")) << diagnostics();
}

// The README's example front end runs a whole session against the daemon, and the README
// shows it as it is.
TEST(ExampleFrontEnd, TheReadmeShowsTheFileAsItIs) {
    const std::string readme = readFile(QUILLON_SOURCE_DIR "/README.md");
    EXPECT_NE(std::string::npos,
              readme.find("```python\n" + readFile(exampleFrontEndPath()) + "```\n"));
}

TEST_F(DaemonSessionTest, TheExampleFrontEndRunsASession) {
    // The example starts the daemon's session itself; the test's own front end stays idle.
    const std::string config = session->dir().file("client.ovpn");
    writeFile(config, network->clientConfig(), 0600);
    TempDir outputDir("example");
    ChildProcess example;
    startExampleFrontEnd(example, kPort, config, network->userName(), network->password(),
                         outputDir.file("output"), &network->clientNamespace());
    ASSERT_TRUE(eventually([&] { return !example.running(); }, std::chrono::seconds(60)))
        << example.output() << diagnostics();
    EXPECT_EQ(std::optional<int>(0), example.exitStatus()) << example.output() << diagnostics();
    // The engine does not order its events; the callback of disconnectOpenVPN comes before the
    // request answers.
    const std::string output = example.output();
    for (const std::string& line :
         std::vector<std::string>{"OpenVPN started\n", "management link up\n",
                                  "tunnel up: " + network->firstClientAddress() + "\n"}) {
        EXPECT_LT(output.find(line), output.find("management link closed\n")) << line << output;
    }
    EXPECT_LT(output.find("management link closed\n"), output.find("session done\n")) << output;
}

// A refused password ends the example's wait (with onAuthenticationFailed, not when its own 60 s
// run out), with status 1 and OpenVPN stopped.
TEST_F(DaemonSessionTest, TheExampleFrontEndEndsAtOnceOnAWrongPassword) {
    const std::string config = session->dir().file("client.ovpn");
    writeFile(config, network->clientConfig(), 0600);
    TempDir outputDir("example");
    ChildProcess example;
    startExampleFrontEnd(example, kPort, config, network->userName(), "wrong-password",
                         outputDir.file("output"), &network->clientNamespace());
    // Only the refusal ends it before the example's own 60 s wait has run out.
    ASSERT_TRUE(eventually([&] { return !example.running(); }, std::chrono::seconds(50)))
        << example.output() << diagnostics();
    EXPECT_EQ(std::optional<int>(1), example.exitStatus()) << example.output() << diagnostics();
    const std::string output = example.output();
    EXPECT_NE(std::string::npos, output.find("user name or password refused\n")) << output;
    EXPECT_NE(std::string::npos, output.find("no tunnel\n")) << output;
    const std::string pid = readPidFile();
    if (!pid.empty()) {
        EXPECT_TRUE(ProcessManager::isProcessExited(std::stoi(pid))) << "stopOpenVPN was not made";
    }
}

TEST_F(DaemonSessionTest, RestartEndsTheOpenVpnAnEarlierRunLeft) {
    const int pid = connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(", kLongWaitMs)) << diagnostics();
    session->daemon().process().signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !session->daemon().process().running(); }));
    ASSERT_FALSE(ProcessManager::isProcessExited(pid)) << "OpenVPN outlives a killed daemon";
    session->startDaemon();
    EXPECT_TRUE(ProcessManager::isProcessExited(pid)) << diagnostics();
    EXPECT_EQ(-1, ::access(session->dir().file("ovpn.pid").c_str(), F_OK));
}

}  // namespace
