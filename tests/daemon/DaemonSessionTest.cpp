// Whole sessions through the laid-out daemon: the Python front end and a copy of the daemon's
// run directory in the client namespace of the OpenVPN test network, against its real server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Daemon.h"
#include "Eventually.h"
#include "ProcessManager.h"
#include "SessionNetwork.h"
#include "Shell.h"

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
        startDaemon();
        frontEnd = std::make_unique<PythonFrontEnd>(kPort, &network->clientNamespace());
        ASSERT_EQ("-> true", frontEnd->request("start")) << diagnostics();
    }

    void startDaemon() {
        daemon = std::make_unique<DaemonProcess>(dir, kPort, &network->clientNamespace());
        ASSERT_TRUE(daemon->process().waitForOutput("Starting the server...", 15000))
            << daemon->output();
    }

    // startOpenVPN and connectOpenVPN up to the assigned address; OpenVPN's pid.
    int connect(const std::string& password) {
        EXPECT_EQ("-> true", frontEnd->startOpenVPN(network->clientConfig())) << diagnostics();
        EXPECT_TRUE(frontEnd->waitForCallback("onOvpnStarted()", kLongWaitMs)) << diagnostics();
        EXPECT_EQ("-> true",
                  frontEnd->request("connectOpenVPN " + network->userName() + " " + password));
        int64_t pid = 0;
        eventually([&] { return ProcessManager::parsePid(readPidFile(), pid); });
        return static_cast<int>(pid);
    }

    std::string readPidFile() const {
        return ::access(dir.file("ovpn.pid").c_str(), F_OK) == 0 ? readFile(dir.file("ovpn.pid"))
                                                                 : "";
    }

    std::string diagnostics() const {
        return "--- front end\n" + (frontEnd ? frontEnd->output() : "") + "--- daemon\n" +
               (daemon ? daemon->output() : "") + "--- zavo.log\n" + logText("zavo.log") +
               "--- server\n" + network->serverLog();
    }

    std::string logText(const std::string& name) const {
        return ::access(dir.file(name).c_str(), F_OK) == 0 ? readFile(dir.file(name)) : "";
    }

    DaemonDir dir;
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<PythonFrontEnd> frontEnd;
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
    filesBelow(dir.path(), files);
    for (const auto& file : files) {
        if (file.find("/lib") == std::string::npos && file != dir.daemon()) {
            EXPECT_EQ(std::string::npos, readFile(file).find(network->password())) << file;
        }
    }
}

TEST_F(DaemonSessionTest, WrongPasswordReportsAuthenticationFailed) {
    connect("wrong-password");
    EXPECT_TRUE(frontEnd->waitForCallback("onAuthenticationFailed()", kLongWaitMs))
        << diagnostics();
    EXPECT_EQ("-> true", frontEnd->request("stopOpenVPN"));
}

TEST_F(DaemonSessionTest, OpenVpnKilledFromOutsideReportsTerminated) {
    const int pid = connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(", kLongWaitMs)) << diagnostics();
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(frontEnd->waitForCallback("onOvpnTerminated()", 10000)) << diagnostics();
}

TEST_F(DaemonSessionTest, FrontEndGoneEndsTheDaemonAndOpenVpn) {
    const int pid = connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(", kLongWaitMs)) << diagnostics();
    const auto begin = std::chrono::steady_clock::now();
    frontEnd->kill();
    ASSERT_TRUE(eventually([&] { return !daemon->process().running(); }, std::chrono::seconds(5)));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LE(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(std::optional<int>(0), daemon->process().exitStatus()) << diagnostics();
    EXPECT_TRUE(eventually([&] { return ProcessManager::isProcessExited(pid); }));
}

TEST_F(DaemonSessionTest, RestartEndsTheOpenVpnAnEarlierRunLeft) {
    const int pid = connect(network->password());
    ASSERT_TRUE(frontEnd->waitForCallback("onAssignedIP(", kLongWaitMs)) << diagnostics();
    daemon->process().signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !daemon->process().running(); }));
    ASSERT_FALSE(ProcessManager::isProcessExited(pid)) << "OpenVPN outlives a killed daemon";
    startDaemon();
    EXPECT_TRUE(ProcessManager::isProcessExited(pid)) << diagnostics();
    EXPECT_EQ(-1, ::access(dir.file("ovpn.pid").c_str(), F_OK));
}

}  // namespace
