// Whole sessions through AManager: the engine assembled by CreateDefault starts a real OpenVPN
// 2.6 client in the test network's client namespace and logs in to a real server.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Descriptors.h"
#include "EngineLogRecorder.h"
#include "EventRecordingChannel.h"
#include "Eventually.h"
#include "FakeEngine.h"
#include "IcmpEcho.h"
#include "LoopbackAttacker.h"
#include "ManagementClient.h"
#include "ManagementTranscript.h"
#include "NetNamespace.h"
#include "OpenVpnTestNetwork.h"
#include "PipedStdin.h"
#include "ProcessThreads.h"
#include "ScriptedServer.h"
#include "SessionNetwork.h"
#include "Shell.h"
#include "StandInProgram.h"
#include "api/AManager.h"

using namespace ostrel::api;
using testsupport::EngineLogRecorder;
using testsupport::NetNamespace;

namespace {

using testsupport::kOpenVpn;
const std::chrono::seconds kLongWait(30);

// What a host sees of one manager. The subscriptions share the records, so deliveries that
// come late find them alive.
class HostView {
public:
    explicit HostView(AManager& manager) : records(std::make_shared<Records>()) {
        manager.subscribeOnStateChanges(events.subscriber());
        std::shared_ptr<Records> shared = records;
        manager.subscribeOnTrafficStats([shared](int bytesIn, int bytesOut) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->traffic.emplace_back(bytesIn, bytesOut);
            shared->changed.notify_all();
        });
        manager.subscribeOnLogStreaming([shared](const char* line) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->lines.emplace_back(line);
            shared->changed.notify_all();
        });
    }

    std::vector<std::pair<int, int>> traffic() const {
        std::lock_guard<std::mutex> lock(records->mutex);
        return records->traffic;
    }
    bool waitForTraffic(size_t count) const {
        std::unique_lock<std::mutex> lock(records->mutex);
        return records->changed.wait_for(lock, kLongWait,
                                         [&] { return records->traffic.size() >= count; });
    }
    // Waits for an output line that ends with `ending`.
    bool waitForLineEndingWith(const std::string& ending) const {
        std::unique_lock<std::mutex> lock(records->mutex);
        return records->changed.wait_for(lock, kLongWait, [&] {
            for (const std::string& line : records->lines) {
                if (line.size() >= ending.size() &&
                    line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
                    return true;
                }
            }
            return false;
        });
    }

    testsupport::EventRecordingChannel events;

private:
    struct Records {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<int, int>> traffic;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Records> records;
};

class EngineSessionTest : public testsupport::SessionNetworkTest {
protected:
    void SetUp() override {
        SessionNetworkTest::SetUp();
        if (!IsSkipped()) {
            createManager(false);
        }
    }

    void TearDown() override { AManager::ReleaseDefault(manager); }

    // A new manager in place of the fixture's; the daemon removes the console receiver. With
    // `ports`, the real engine searches its management port through them.
    void createManager(bool withConsoleReceiver,
                       boost::shared_ptr<testsupport::FakePortFinder> ports = nullptr) {
        AManager::ReleaseDefault(manager);
        manager = ports ? new ostrel::management::VpnManager(
                              boost::make_shared<testsupport::RealEngineBuilder>(ports))
                        : AManager::CreateDefault();
        if (!withConsoleReceiver) {
            manager->setCommandReceiver(nullptr);
        }
        view.reset(new HostView(*manager));
    }

    AManager::StartArguments arguments() const {
        AManager::StartArguments a;
        a.workDir = work.path();
        a.openVpnPath = kOpenVpn;
        a.configText = network->clientConfig();
        return a;
    }

    // Starts OpenVPN in the client namespace and logs in; returns OpenVPN's process id.
    int startAndConnect() {
        NetNamespace::Enter inClientNamespace(network->clientNamespace());
        AManager::StartArguments a = arguments();
        manager->start(a);
        manager->connect(network->userName(), network->password());
        return manager->id();
    }

    size_t count(ENotificationTypes kind) const { return view->events.count(kind); }

    std::string diagnostics() const {
        std::string text = "--- engine log\n";
        for (const auto& line : log.lines()) {
            text += line.category + ": " + line.message + "\n";
        }
        return text + "--- server\n" + network->serverLog();
    }

    EngineLogRecorder log;
    testsupport::TempDir work{"enginework"};
    AManager* manager = nullptr;
    std::unique_ptr<HostView> view;
    // OpenVPN's output, for the tests that subscribe to it.
    std::mutex linesMutex;
    std::vector<std::string> sessionLines;
};

TEST_F(EngineSessionTest, AFullSessionRaisesItsEventsAndCountersAndEndsCleanly) {
    const int pid = startAndConnect();
    ASSERT_GT(pid, 0);
    // The real check found OpenVPN itself at the socket's other end before anything went out.
    EXPECT_EQ(log.count(ALogger::Info, "The management socket's peer is the OpenVPN process " +
                                           std::to_string(pid)),
              1u)
        << diagnostics();
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned)) << diagnostics();
    ASSERT_TRUE(view->events.waitFor(DnsServersPushed)) << diagnostics();
    ASSERT_TRUE(view->events.waitFor(GatewayPushed)) << diagnostics();
    ASSERT_TRUE(view->waitForTraffic(2)) << diagnostics();
    EXPECT_TRUE(view->waitForLineEndingWith(" Initialization Sequence Completed\r\n"));

    using Details = std::vector<std::string>;
    EXPECT_EQ(view->events.details(OvpnProcessStarted), Details{std::to_string(pid)});
    EXPECT_EQ(view->events.details(MgmtConnected), Details{""});
    EXPECT_EQ(view->events.details(TunnelIpAssigned), Details{network->firstClientAddress()});
    EXPECT_EQ(view->events.details(DnsServersPushed), Details{"10.8.0.53,10.8.0.54"});
    EXPECT_EQ(view->events.details(GatewayPushed), Details{"10.8.0.5"});
    const auto traffic = view->traffic();
    EXPECT_GT(traffic.front().first, 0);
    for (size_t i = 1; i < traffic.size(); ++i) {
        EXPECT_GE(traffic[i].first, traffic[i - 1].first);
        EXPECT_GE(traffic[i].second, traffic[i - 1].second);
    }

    manager->disconnect();
    const size_t countersAtDisconnect = view->traffic().size();
    manager->stop();
    EXPECT_TRUE(testsupport::processIsGone(pid));
    EXPECT_EQ(manager->id(), 0);

    // Longer than a worker cycle, a counter period and an exit watch: nothing more comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(view->traffic().size(), countersAtDisconnect);
    EXPECT_EQ(count(MgmtConnectionError), 0u) << diagnostics();
    EXPECT_EQ(count(OvpnProcessExited), 0u);
    EXPECT_EQ(count(AuthenticationFailed), 0u);
}

// Started to ask before each server, OpenVPN asks about every entry of its list, in order, and
// takes the answers: one entry skipped, a name it could not resolve itself replaced with the
// server's address. The tunnel comes up on the address answered.
TEST_F(EngineSessionTest, OpenVpnAsksBeforeEachServerAndTakesTheAnswer) {
    std::mutex queriesMutex;
    std::vector<std::string> queries;
    const std::string server = network->serverAddress();
    manager->setRemoteQueryHandler([&](const RemoteQuery& query) {
        {
            std::lock_guard<std::mutex> lock(queriesMutex);
            queries.push_back(query.host + " " + query.port + " " + query.protocol);
        }
        return query.host == "skipped.invalid" ? RemoteAnswer::skip()
                                               : RemoteAnswer::modify(server, query.port);
    });
    AManager::StartArguments a = arguments();
    const std::string own = "remote " + server + " " + std::to_string(network->serverPort()) + "\n";
    ASSERT_NE(std::string::npos, a.configText.find(own));
    a.configText.replace(a.configText.find(own), own.size(),
                         "remote skipped.invalid 1194\nremote vpn.invalid " +
                             std::to_string(network->serverPort()) + "\n");
    a.isRemoteQueried = true;
    {
        NetNamespace::Enter inClientNamespace(network->clientNamespace());
        manager->start(a);
        manager->connect(network->userName(), network->password());
    }
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned)) << diagnostics();
    EXPECT_TRUE(view->waitForLineEndingWith("link remote: [AF_INET]" + server + ":" +
                                            std::to_string(network->serverPort()) + "\r\n"))
        << diagnostics();
    {
        std::lock_guard<std::mutex> lock(queriesMutex);
        ASSERT_EQ(2u, queries.size()) << diagnostics();
        EXPECT_EQ("skipped.invalid 1194 udp", queries[0]);
        EXPECT_EQ("vpn.invalid " + std::to_string(network->serverPort()) + " udp", queries[1]);
    }
    manager->stop();
}

TEST_F(EngineSessionTest, OpenVpnKilledFromOutsideIsHandledAsACrash) {
    const int pid = startAndConnect();
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned)) << diagnostics();

    testsupport::Background waiting([&] { manager->wait(); });
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waiting.finishedWithin(std::chrono::seconds(10))) << "wait did not return";
    EXPECT_EQ(view->events.details(OvpnProcessExited),
              std::vector<std::string>{std::to_string(pid)});
    EXPECT_TRUE(log.waitFor(ALogger::Error, "The OpenVPN process has exited with an error code " +
                                                std::to_string(pid)));
    EXPECT_TRUE(testsupport::processIsGone(pid));
    EXPECT_EQ(manager->id(), 0);

    // Stopped and disconnected: the same manager starts and logs in again.
    const int second = startAndConnect();
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned, 2)) << diagnostics();
    EXPECT_NE(second, pid);
    EXPECT_FALSE(testsupport::processIsGone(second));
    EXPECT_EQ(log.count(ALogger::Info, "The OpenVPN process is already started"), 0u);
    EXPECT_EQ(
        log.count(ALogger::Info, "Connection to the OpenVPN Management Interface already exists"),
        0u);
    manager->disconnect();
    manager->stop();
    EXPECT_TRUE(testsupport::processIsGone(second));
}

TEST_F(EngineSessionTest, ASecondStartLeavesTheRunningSessionIntact) {
    auto ports = boost::make_shared<testsupport::FakePortFinder>();
    ports->searchReally = true;
    createManager(false, ports);
    const int pid = startAndConnect();
    ASSERT_TRUE(view->waitForTraffic(1)) << diagnostics();

    {
        NetNamespace::Enter inClientNamespace(network->clientNamespace());
        ports->searchReally = false;
        ports->port = 0;
        AManager::StartArguments a = arguments();
        manager->start(a);
    }
    EXPECT_EQ(ports->searches, 0) << "the management interface needs no port";
    EXPECT_EQ(log.count(ALogger::Info, "The OpenVPN process is already started"), 1u);
    EXPECT_EQ(manager->id(), pid);
    EXPECT_TRUE(view->waitForTraffic(view->traffic().size() + 2)) << "the session goes on";
    EXPECT_EQ(count(OvpnProcessStarted), 1u);
    EXPECT_EQ(count(OvpnProcessExited), 0u);
    EXPECT_EQ(count(MgmtConnectionError), 0u);
    manager->disconnect();
    manager->stop();
}

// Released without disconnect and stop: OpenVPN is stopped, and the worker, the console reader
// (waiting on an input that never ends), the output pump and the exit watch all end with it.
TEST_F(EngineSessionTest, ReleaseWhileConnectedLeavesNoProcessAndNoThread) {
    testsupport::PipedStdin input;
    const int threadsBefore = testsupport::threadCount();
    createManager(true);
    const int pid = startAndConnect();
    ASSERT_TRUE(view->waitForTraffic(1)) << diagnostics();
    ASSERT_GT(testsupport::threadCount(), threadsBefore);

    AManager::ReleaseDefault(manager);
    manager = nullptr;
    EXPECT_TRUE(testsupport::processIsGone(pid));
    // Event and line deliveries and the temporary file's remover are short-lived.
    EXPECT_TRUE(testsupport::waitForThreadCountAtMost(threadsBefore, std::chrono::seconds(5)))
        << testsupport::threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(count(MgmtConnectionError), 0u) << diagnostics();
    EXPECT_EQ(count(OvpnProcessExited), 0u);
}

// Released while its own handler still runs the crash handling of an OpenVPN killed from
// outside: the release waits for it, and nothing reaches the released manager.
TEST_F(EngineSessionTest, ReleaseDuringTheCrashHandlingWaitsForIt) {
    const int pid = startAndConnect();
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned)) << diagnostics();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(log.waitFor(ALogger::Error, "The OpenVPN process has exited with an error code " +
                                                std::to_string(pid)));
    AManager::ReleaseDefault(manager);
    manager = nullptr;
    EXPECT_TRUE(testsupport::processIsGone(pid));
    EXPECT_EQ(log.count(ALogger::Info, "Stop the OpenVPN process"), 1u)
        << "the crash handling ran to its end before the release";
}

// OpenVPN's management socket, read from its command line ("--management PATH unix PWFILE").
std::string managementSocketOf(int pid) {
    const std::string text = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    for (size_t begin = 0, end; begin < text.size(); begin = end + 1) {
        end = text.find('\0', begin);
        end = end == std::string::npos ? text.size() : end;
        arguments.push_back(text.substr(begin, end - begin));
    }
    for (size_t i = 0; i + 2 < arguments.size(); ++i) {
        if (arguments[i] == "--management" && arguments[i + 2] == "unix") {
            return arguments[i + 1];
        }
    }
    return "";
}

bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The management interface is a unix socket in a directory of mode 0700: OpenVPN's command line
// names no port and no password, the directory is the engine's user's alone, and it is gone
// after the stop.
TEST_F(EngineSessionTest, TheManagementSocketLivesInAPrivateDirectoryUntilTheStop) {
    const int pid = startAndConnect();
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned)) << diagnostics();
    const std::string socket = managementSocketOf(pid);
    ASSERT_EQ(socket.rfind(work.path() + "/mgmt-", 0), 0u) << socket;
    const std::string directory = socket.substr(0, socket.rfind('/'));
    struct stat info;
    ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    const std::string commandLine =
        testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(commandLine.find("127.0.0.1"), std::string::npos);
    EXPECT_TRUE(testsupport::eventually([&] { return !exists(directory + "/mgmt.pw"); },
                                        std::chrono::seconds(10)))
        << "the password file goes after the start";

    manager->disconnect();
    manager->stop();
    EXPECT_TRUE(testsupport::processIsGone(pid));
    EXPECT_FALSE(exists(directory)) << directory;
    EXPECT_EQ(count(MgmtConnectionError), 0u) << diagnostics();
}

// Local users who try to take or block the management interface: one holds every new
// root-owned loopback listener (and tries every unix socket it can see), one binds the whole
// range of ports the engine once chose from. Neither keeps a member's session from coming up,
// and the socket refuses the first.
TEST_F(EngineSessionTest, LocalUsersCanNeitherTakeNorBlockTheManagementInterface) {
    using Mode = testsupport::LoopbackAttacker::Mode;
    // A work directory others may pass through, as a host's may be.
    ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
    size_t sessions = 0;
    for (Mode mode : {Mode::HoldListeners, Mode::BindPortRange}) {
        SCOPED_TRACE(mode == Mode::HoldListeners ? "holding listeners" : "binding the ports");
        testsupport::LoopbackAttacker attacker(mode, network->clientNamespace(),
                                               work.file("attacker.log"));
        const int pid = startAndConnect();
        ASSERT_GT(pid, 0) << diagnostics();
        ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned, ++sessions)) << diagnostics();
        EXPECT_TRUE(view->waitForTraffic(view->traffic().size() + 1)) << diagnostics();
        if (mode == Mode::HoldListeners) {
            const std::string socket = managementSocketOf(pid);
            EXPECT_TRUE(attacker.waitForOutput("unix-refused " + socket, 10000))
                << attacker.output();
            EXPECT_EQ(attacker.output().find("unix-held"), std::string::npos) << attacker.output();
        }
        manager->disconnect();
        manager->stop();
    }
    EXPECT_EQ(count(MgmtConnectionError), 0u) << diagnostics();
    EXPECT_EQ(count(AuthenticationFailed), 0u);
}

// Connect called twice, at once and 0.3 s apart, from two threads: one login, one tunnel that
// carries traffic, no failure.
TEST_F(EngineSessionTest, ConnectCalledTwiceBringsUpOneSession) {
    size_t sessions = 0;
    for (int delayMs : {0, 300}) {
        SCOPED_TRACE("second connect after " + std::to_string(delayMs) + " ms");
        {
            NetNamespace::Enter inClientNamespace(network->clientNamespace());
            AManager::StartArguments a = arguments();
            manager->start(a);
        }
        testsupport::Background first(
            [&] { manager->connect(network->userName(), network->password()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        testsupport::Background second(
            [&] { manager->connect(network->userName(), network->password()); });
        ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned, ++sessions)) << diagnostics();
        ASSERT_TRUE(first.finishedWithin(kLongWait));
        ASSERT_TRUE(second.finishedWithin(kLongWait));
        EXPECT_EQ(count(TunnelIpAssigned), sessions);
        EXPECT_EQ(count(MgmtConnected), sessions) << "one login per session";
        EXPECT_TRUE(testsupport::icmpEchoAnswered(network->clientNamespace(), "10.8.0.1"))
            << "the tunnel carries traffic";
        manager->disconnect();
        manager->stop();
    }
    EXPECT_EQ(count(AuthenticationFailed), 0u) << diagnostics();
    EXPECT_EQ(count(MgmtConnectionError), 0u);
    EXPECT_EQ(count(OvpnProcessExited), 0u);
}

// The management commands OpenVPN logged (at verb 7) in the lines of the session.
std::vector<std::string> managementCommands(const std::vector<std::string>& lines) {
    const std::string marker = "MANAGEMENT: CMD '";
    std::vector<std::string> commands;
    for (const std::string& line : lines) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
            commands.push_back(line.substr(at + marker.size()));
        }
    }
    return commands;
}

// User names and passwords longer than OpenVPN takes, of several shapes: none is sent, so no
// part of one becomes a management command; OpenVPN runs on, and the longest accepted ones log
// in.
TEST_F(EngineSessionTest, OverlongCredentialsSendNothingAndTheLongestAcceptedOnesLogIn) {
    const std::string injection =
        std::string(1000, 'A') + std::string(60, ' ') + "signal SIGTERM #";
    std::string growing;  // 128 quotes and 128 backslashes: 256 bytes, 512 once escaped
    for (int i = 0; i < 128; ++i) {
        growing += "\"\\";
    }
    std::string multibyte;  // 128 two-byte characters: 256 bytes
    for (int i = 0; i < 128; ++i) {
        multibyte += "\xc3\xa9";
    }
    const std::vector<std::pair<std::string, std::string>> refused = {
        {network->userName(), injection},
        {injection, network->password()},
        {network->userName(), growing},
        {growing, network->password()},
        {multibyte, network->password()},
        {network->userName(), multibyte},
        {std::string(256, 'u'), network->password()},
    };
    // The test server takes the user name as the certificate's common name, which OpenVPN
    // limits to 64 characters; the password has no limit of its own there.
    const std::string longestUser(64, 'u');
    const std::string longestPassword(AManager::cMaxCredentialBytes, 'p');
    network->addUser(longestUser, longestPassword);

    manager->subscribeOnLogStreaming([this](const char* line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        sessionLines.emplace_back(line);
    });
    int pid;
    {
        NetNamespace::Enter inClientNamespace(network->clientNamespace());
        AManager::StartArguments a = arguments();
        a.configText = network->clientConfig("verb 7\n");
        manager->start(a);
        pid = manager->id();
    }
    ASSERT_GT(pid, 0);
    for (const auto& credentials : refused) {
        manager->connect(credentials.first, credentials.second);
    }
    ASSERT_TRUE(view->events.waitFor(AuthenticationFailed, refused.size())) << diagnostics();
    EXPECT_EQ(count(MgmtConnected), 0u) << "nothing was sent";

    manager->connect(longestUser, longestPassword);
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned)) << diagnostics();
    EXPECT_EQ(manager->id(), pid) << "OpenVPN runs on";
    std::vector<std::string> commands;
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        commands = managementCommands(sessionLines);
    }
    size_t userNames = 0;
    for (const std::string& command : commands) {
        EXPECT_EQ(command.find("signal"), std::string::npos) << command;
        if (command.rfind("username ", 0) == 0) {
            ++userNames;
            EXPECT_EQ(command, "username 'Auth' \"" + longestUser + "\"'\r\n");
        }
    }
    EXPECT_EQ(userNames, 1u);
    EXPECT_EQ(count(AuthenticationFailed), refused.size());
    manager->disconnect();
    manager->stop();
}

// A host holding a descriptor that it opened without close-on-exec (here a listening socket):
// OpenVPN inherits neither it nor any other socket or pipe of the host, only standard input,
// output and error.
TEST_F(EngineSessionTest, OpenVpnInheritsNoDescriptorOfTheHost) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    struct stat info;
    ASSERT_EQ(::fstat(listener, &info), 0);
    const std::string listenerLink = "socket:[" + std::to_string(info.st_ino) + "]";

    const int pid = startAndConnect();
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned)) << diagnostics();
    const std::map<int, std::string> host = testsupport::descriptorsOf(::getpid());
    const std::map<int, std::string> openVpn = testsupport::descriptorsOf(pid);
    ::close(listener);
    ASSERT_TRUE(openVpn.count(STDOUT_FILENO)) << "OpenVPN's own descriptors are listed";
    ASSERT_TRUE(host.count(listener)) << "the host's own socket is listed";
    EXPECT_EQ(host.at(listener), listenerLink);

    std::set<std::string> hostTargets;
    for (const auto& entry : host) {
        hostTargets.insert(entry.second);
    }
    std::string listing;
    for (const auto& entry : openVpn) {
        listing += std::to_string(entry.first) + " -> " + entry.second + "\n";
    }
    for (const auto& entry : openVpn) {
        if (entry.first <= 2) {
            continue;
        }
        const bool socketOrPipe =
            entry.second.rfind("socket:[", 0) == 0 || entry.second.rfind("pipe:[", 0) == 0;
        EXPECT_FALSE(socketOrPipe && hostTargets.count(entry.second))
            << "OpenVPN holds the host's " << entry.second << "\n"
            << listing;
    }
    EXPECT_EQ(listing.find(listenerLink), std::string::npos) << listing;
    manager->disconnect();
    manager->stop();
}

// A stop without a disconnect leaves the engine ready for the next session at once: its connect
// logs in to the new OpenVPN instead of finding the old connection still up.
TEST_F(EngineSessionTest, ASessionStartedRightAfterAStopWithoutDisconnectConnects) {
    const int first = startAndConnect();
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned)) << diagnostics();
    manager->stop();
    EXPECT_TRUE(testsupport::processIsGone(first));

    const int second = startAndConnect();
    EXPECT_NE(second, first);
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned, 2)) << diagnostics();
    EXPECT_EQ(
        log.count(ALogger::Info, "Connection to the OpenVPN Management Interface already exists"),
        0u);
    EXPECT_TRUE(view->waitForTraffic(view->traffic().size() + 1)) << "the second session runs";
    EXPECT_EQ(count(MgmtConnectionError), 0u) << diagnostics();
    manager->disconnect();
    manager->stop();
    EXPECT_TRUE(testsupport::processIsGone(second));
}

// The real engine with a port search that finds nothing: its start needs none.
TEST(EngineStartTest, NoFreePortIsNoReasonToFailTheStart) {
    EngineLogRecorder log;
    testsupport::TempDir work("enginework");
    testsupport::StandInProgram openVpn(work, "exec sleep 60");
    auto ports = boost::make_shared<testsupport::FakePortFinder>();
    ports->port = 0;
    AManager* manager = new ostrel::management::VpnManager(
        boost::make_shared<testsupport::RealEngineBuilder>(ports));
    AManager::StartArguments a;
    a.workDir = work.path();
    a.openVpnPath = openVpn.path();
    a.configText = "client\n";
    manager->start(a);
    EXPECT_EQ(ports->searches, 0);
    EXPECT_GT(manager->id(), 0);
    manager->stop();
    AManager::ReleaseDefault(manager);
}

}  // namespace

namespace {

// Another program listening on the management socket's path (as one who could swap the
// directory would): the peer check finds that it is not the OpenVPN the engine started, so it
// receives nothing, not even the management password, the link is never reported as up
// (MgmtConnected) and the login fails with MgmtConnectionError.
TEST(EngineListenerTest, AForeignListenerOnTheManagementSocketReceivesNothing) {
    EngineLogRecorder log;
    testsupport::TempDir work("enginework");
    // Stands in for OpenVPN: runs, but listens nowhere.
    testsupport::StandInProgram openVpn(work, "exec sleep 60");
    AManager* manager = AManager::CreateDefault();
    manager->setCommandReceiver(nullptr);
    HostView view(*manager);
    AManager::StartArguments a;
    a.workDir = work.path();
    a.openVpnPath = openVpn.path();
    a.configText = "client\n";
    manager->start(a);
    const int pid = manager->id();
    ASSERT_GT(pid, 0);
    // The stand-in's command line is gone with its exec: the directory is found in the work one.
    std::string path;
    DIR* listing = ::opendir(work.path().c_str());
    ASSERT_NE(listing, nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        if (std::string(entry->d_name).rfind("mgmt-", 0) == 0) {
            path = work.file(entry->d_name) + "/mgmt.sock";
        }
    }
    ::closedir(listing);
    ASSERT_FALSE(path.empty());

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::string received;
    std::thread foreign([&] {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        // What a server would say first; then everything that comes until the engine closes.
        const std::string prompt = "ENTER PASSWORD:";
        ::send(connection, prompt.data(), prompt.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(connection, buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
        ::close(connection);
    });

    testsupport::Background login([&] { manager->connect("tester", "s3cret"); });
    ASSERT_TRUE(view.events.waitFor(MgmtConnectionError, 1, kLongWait));
    EXPECT_EQ(view.events.detailOf(MgmtConnectionError),
              "The management socket's peer (process " + std::to_string(::getpid()) +
                  ") is not the OpenVPN process " + std::to_string(pid) +
                  "; nothing was sent: Permission denied");
    EXPECT_TRUE(login.finishedWithin(kLongWait));
    manager->disconnect();
    manager->stop();
    ::shutdown(listener, SHUT_RDWR);  // ends an accept that got nothing
    foreign.join();
    ::close(listener);
    EXPECT_EQ(received, "");
    // The stop has waited for every event raised so far to be on its way.
    EXPECT_EQ(view.events.count(MgmtConnected), 0u) << "a foreign peer was reported as OpenVPN's";
    EXPECT_EQ(view.events.count(TunnelIpAssigned), 0u);
    AManager::ReleaseDefault(manager);
}

}  // namespace

namespace {

// Sessions on a client namespace with a default route of its own, as a host has.
class EngineStopTest : public EngineSessionTest {
protected:
    testsupport::OpenVpnTestNetwork::Options networkOptions() const override {
        testsupport::OpenVpnTestNetwork::Options options;
        options.clientDefaultRoute = true;
        return options;
    }

    std::string defaultRoutes() const {
        return network->clientNamespace().execOrFail("ip -4 route show default");
    }
};

// Plain `redirect-gateway` replaces the host's default route with the tunnel's; the engine's
// stop lets OpenVPN end on its own, so it puts the original back exactly.
TEST_F(EngineStopTest, OpenVpnPutsBackTheDefaultRouteItReplaced) {
    const std::string before = defaultRoutes();
    ASSERT_NE(before.find("default via " + network->serverAddress()), std::string::npos) << before;
    int pid;
    {
        NetNamespace::Enter inClientNamespace(network->clientNamespace());
        AManager::StartArguments a = arguments();
        a.configText = network->clientConfig("redirect-gateway\n");
        manager->start(a);
        manager->connect(network->userName(), network->password());
        pid = manager->id();
    }
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned, 1, kLongWait)) << diagnostics();
    ASSERT_TRUE(view->waitForLineEndingWith(" Initialization Sequence Completed\r\n"));
    ASSERT_NE(defaultRoutes(), before) << "OpenVPN did not replace the default route";

    manager->disconnect();
    manager->stop();
    EXPECT_TRUE(testsupport::processIsGone(pid));
    EXPECT_EQ(defaultRoutes(), before) << diagnostics();
    EXPECT_EQ(count(OvpnProcessExited), 0u);
    EXPECT_EQ(count(MgmtConnectionError), 0u);
}

}  // namespace
