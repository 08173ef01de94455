// Whole sessions through AManager: the engine assembled by CreateDefault starts a real OpenVPN
// 2.6 client in the test network's client namespace and logs in to a real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
};

TEST_F(EngineSessionTest, AFullSessionRaisesItsEventsAndCountersAndEndsCleanly) {
    const int pid = startAndConnect();
    ASSERT_GT(pid, 0);
    // The real check found OpenVPN's own listener before the credentials went out.
    EXPECT_EQ(log.count(ALogger::Info,
                        "The listener on the management port belongs to the OpenVPN process " +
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
        // Were a port searched again it would fail and end the session.
        ports->searchReally = false;
        ports->port = 0;
        AManager::StartArguments a = arguments();
        manager->start(a);
    }
    EXPECT_EQ(ports->searches, 1);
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

// OpenVPN's management port, read from its command line.
int managementPortOf(int pid) {
    const std::string text = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    for (size_t begin = 0, end; begin < text.size(); begin = end + 1) {
        end = text.find('\0', begin);
        end = end == std::string::npos ? text.size() : end;
        arguments.push_back(text.substr(begin, end - begin));
    }
    for (size_t i = 0; i + 2 < arguments.size(); ++i) {
        if (arguments[i] == "--management") {
            return std::stoi(arguments[i + 2]);
        }
    }
    return 0;
}

// The text without its repetitions of OpenVPN's request for the management password.
std::string besidesPasswordRequests(std::string text) {
    for (size_t at; (at = text.find(testsupport::kPasswordRequest)) != std::string::npos;) {
        text.erase(at, testsupport::kPasswordRequest.size());
    }
    return text;
}

// Without the password, a connection to the management port gets OpenVPN's password request and
// nothing else, whatever it sends; while the engine is connected, it gets nothing at all.
TEST_F(EngineSessionTest, OthersOnTheManagementPortGetOnlyThePasswordRequest) {
    using Clock = testsupport::ManagementClient::Clock;
    using std::chrono::milliseconds;
    NetNamespace::Enter inClientNamespace(network->clientNamespace());
    AManager::StartArguments a = arguments();
    manager->start(a);
    // The child's command line is OpenVPN's once its exec has been done.
    int pid = 0;
    int port = 0;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            pid = manager->id();
            port = pid > 0 ? managementPortOf(pid) : 0;
            return port > 0;
        },
        std::chrono::seconds(10)));
    // Read before the engine removes the file with the configuration.
    const std::string password = testsupport::readFile(work.file("vpn-temp-mgmt.pw"));
    ASSERT_EQ(password.size(), 49u);
    // Any local user can read OpenVPN's command line: it names only the file.
    EXPECT_EQ(testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline")
                  .find(password.substr(0, 48)),
              std::string::npos);
    {
        testsupport::ManagementClient other;
        other.connect(port, Clock::now() + std::chrono::seconds(10));
        EXPECT_EQ(other.readFor(milliseconds(1000)), testsupport::kPasswordRequest);
        other.send("state");
        other.readFor(milliseconds(1500));
        other.send("not the password");
        // OpenVPN pauses a second after a wrong password.
        const std::string received = other.readFor(milliseconds(2500));
        EXPECT_EQ(besidesPasswordRequests(received), "") << received;
    }

    manager->connect(network->userName(), network->password());
    ASSERT_TRUE(view->events.waitFor(TunnelIpAssigned)) << diagnostics();
    ASSERT_TRUE(view->waitForTraffic(1)) << diagnostics();

    testsupport::ManagementClient waiting;
    waiting.connect(port, Clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(waiting.readFor(milliseconds(1500)), "") << "OpenVPN serves one client at a time";
    EXPECT_TRUE(view->waitForTraffic(view->traffic().size() + 2)) << "the session goes on";

    // Once the engine has let go, the waiting connection gets its turn, and only the request.
    manager->disconnect();
    EXPECT_EQ(waiting.readFor(milliseconds(1500)), testsupport::kPasswordRequest);
    waiting.send("state");
    const std::string received = waiting.readFor(milliseconds(1500));
    EXPECT_EQ(besidesPasswordRequests(received), "") << received;
    waiting.close();

    manager->stop();
    EXPECT_TRUE(testsupport::processIsGone(pid));
    EXPECT_EQ(count(MgmtConnectionError), 0u) << diagnostics();
    EXPECT_EQ(count(AuthenticationFailed), 0u);
    EXPECT_FALSE(log.anyHolds(password.substr(0, 48))) << "the password is never logged";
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

// The real engine with a port search that finds nothing.
TEST(EngineStartTest, NoFreePortFailsTheStartWithoutANotification) {
    EngineLogRecorder log;
    testsupport::TempDir work("enginework");
    auto ports = boost::make_shared<testsupport::FakePortFinder>();
    ports->port = 0;
    AManager* manager = new ostrel::management::VpnManager(
        boost::make_shared<testsupport::RealEngineBuilder>(ports));
    HostView view(*manager);
    AManager::StartArguments a;
    a.workDir = work.path();
    a.openVpnPath = kOpenVpn;
    a.configText = "client\n";
    manager->start(a);
    EXPECT_EQ(ports->searches, 1);
    EXPECT_NE(::access(work.file("vpn-temp.ovpn").c_str(), F_OK), 0)
        << "nothing is written without a port";
    testsupport::Background waiting([&] { manager->wait(); });
    EXPECT_TRUE(waiting.finishedWithin(std::chrono::seconds(10)));
    EXPECT_EQ(log.count(ALogger::Error,
                        "The OpenVPN process has exited with an error code Failed to find "
                        "available port to run the process"),
              1u);
    EXPECT_EQ(manager->id(), 0);
    // A quiet window: no event may follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(view.events.events().empty());
    AManager::ReleaseDefault(manager);
}

}  // namespace

namespace {

// A program other than the OpenVPN the engine started holds the management port: it receives
// no credentials, and the login fails with MgmtConnectionError. With a check that accepts every
// listener (as tests with scripted servers inject it), the same program receives them.
TEST(EngineListenerTest, AForeignListenerOnTheManagementPortReceivesNoCredentials) {
    using testsupport::ScriptedServer;
    const std::string userLine = "username 'Auth' \"tester\"";
    const std::string passwordLine = "password 'Auth' \"s3cret\"";
    for (bool accepting : {false, true}) {
        SCOPED_TRACE(accepting ? "accepting check" : "real check");
        EngineLogRecorder log;
        testsupport::TempDir work("enginework");
        // Stands in for OpenVPN: runs, but listens nowhere.
        testsupport::StandInProgram openVpn(work, "exec sleep 60");
        ScriptedServer foreign;
        auto ports = boost::make_shared<testsupport::FakePortFinder>();
        ports->port = std::stoi(foreign.port());
        boost::shared_ptr<AListenerCheck> check;
        if (accepting) {
            check = boost::make_shared<testsupport::AcceptingListenerCheck>();
        }
        AManager* manager = new ostrel::management::VpnManager(
            boost::make_shared<testsupport::RealEngineBuilder>(ports, check));
        manager->setCommandReceiver(nullptr);
        HostView view(*manager);
        AManager::StartArguments a;
        a.workDir = work.path();
        a.openVpnPath = openVpn.path();
        a.configText = "client\n";
        manager->start(a);
        ASSERT_GT(manager->id(), 0);
        // The password the stand-in was started with, read before the engine removes its file.
        std::string managementPassword = testsupport::readFile(work.file("vpn-temp-mgmt.pw"));
        ASSERT_EQ(managementPassword.size(), 49u);
        managementPassword.pop_back();
        foreign.play(ScriptedServer::behindPassword(
            managementPassword,
            {ScriptedServer::send(testsupport::kGreeting + testsupport::kPrompt),
             ScriptedServer::expect(userLine), ScriptedServer::send(testsupport::kUserOk),
             ScriptedServer::expect(passwordLine), ScriptedServer::send(testsupport::kPasswordOk),
             ScriptedServer::expect("state on"),
             ScriptedServer::send(testsupport::kStateOnOk + testsupport::kConnected),
             ScriptedServer::holdOpen()}));
        manager->connect("tester", "s3cret");
        if (accepting) {
            EXPECT_TRUE(foreign.waitForLine(passwordLine, 10000));
            EXPECT_TRUE(view.events.waitFor(TunnelIpAssigned, 1, kLongWait));
        } else {
            ASSERT_TRUE(view.events.waitFor(MgmtConnectionError, 1, kLongWait));
            EXPECT_EQ(view.events.detailOf(MgmtConnectionError),
                      "The listener on the management port " + foreign.port() +
                          " does not belong to the OpenVPN process; the credentials were not "
                          "sent: Permission denied");
            EXPECT_EQ(view.events.count(TunnelIpAssigned), 0u);
        }
        manager->disconnect();
        manager->stop();
        foreign.finish();
        const std::vector<std::string> received = foreign.received();
        const bool gotCredentials =
            std::find(received.begin(), received.end(), userLine) != received.end() ||
            std::find(received.begin(), received.end(), passwordLine) != received.end();
        EXPECT_EQ(gotCredentials, accepting);
        EXPECT_EQ(!received.empty() && received.front() == managementPassword, accepting)
            << "the management password goes first, and only to OpenVPN";
        AManager::ReleaseDefault(manager);
    }
}

}  // namespace
