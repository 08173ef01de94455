/*
 * Sets up one daemon session and drives it. The constructor lets the caller prepare the run
 * directory, starts the daemon, then starts the Python front end in the client namespace and
 * requires its `start` request to return "-> true". connect runs startOpenVPN, the onOvpnStarted
 * wait and connectOpenVPN as non-fatal test expectations, then polls the pid file. diagnostics
 * gathers every output for failure messages.
 */
#include "DaemonSession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "Eventually.h"
#include "Shell.h"

namespace testsupport {

namespace {

// The wait for onOvpnStarted after startOpenVPN, in milliseconds.
const int kLongWaitMs = 30000;

}  // namespace

DaemonSession::DaemonSession(const OpenVpnTestNetwork& network, int port,
                             std::vector<BindMount> mounts,
                             const std::function<void(const DaemonDir&)>& prepare,
                             std::optional<TestUser> frontEndUser)
    : network(network), port(port), mounts(std::move(mounts)) {
    // Runs before the first startDaemon, so whatever it puts in the run directory is there when
    // the daemon first runs.
    if (prepare) {
        prepare(runDir);
    }
    startDaemon();
    front = std::make_unique<PythonFrontEnd>(port, &network.clientNamespace(), frontEndUser);
    if (front->request("start") != "-> true") {
        throw std::runtime_error("the daemon refused start\n" + diagnostics());
    }
}

void DaemonSession::startDaemon() {
    // The old daemon is destroyed, and so stopped, before the new one is built; make_unique runs
    // before the assignment, so without this both would exist at once on the same port.
    daemonProcess.reset();
    daemonProcess =
        std::make_unique<DaemonProcess>(runDir, port, &network.clientNamespace(), mounts);
    if (!daemonProcess->process().waitForOutput("Starting the server...", 15000)) {
        throw std::runtime_error("the daemon did not start\n" + daemonProcess->output());
    }
}

int DaemonSession::connect(const std::string& password, const std::string& fields,
                           const std::string& config) {
    // Counts the callbacks before starting, so the wait below matches only an onOvpnStarted that
    // arrives after this call, not one left over from an earlier connect.
    const std::size_t from = front->callbacks().size();
    EXPECT_EQ("-> true",
              front->startOpenVPN(config.empty() ? network.clientConfig() : config, fields))
        << diagnostics();
    EXPECT_TRUE(front->waitForCallback("onOvpnStarted()", kLongWaitMs, from)) << diagnostics();
    EXPECT_EQ("-> true", front->request("connectOpenVPN " + network.userName() + " " + password));
    int pid = 0;
    eventually([&] {
        const std::string text = readPidFile();
        // An empty or partly written file keeps the poll going; if digits never appear, pid stays
        // 0.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        pid = std::stoi(text);
        return true;
    });
    return pid;
}

std::string DaemonSession::readPidFile() const { return logText("ovpn.pid"); }

std::string DaemonSession::logText(const std::string& name) const { return runDir.text(name); }

std::string DaemonSession::diagnostics() const {
    // Each section header appears even when the front end or daemon was never made (the
    // constructor threw first), with empty text under it.
    return "--- front end\n" + (front ? front->output() : "") + "--- daemon\n" +
           (daemonProcess ? daemonProcess->output() : "") + "--- zavo.log\n" + logText("zavo.log") +
           "--- server\n" + network.serverLog();
}

}  // namespace testsupport
