#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Daemon.h"
#include "OpenVpnTestNetwork.h"

namespace testsupport {

// One daemon session against the OpenVPN test network: a copy of the daemon's run directory,
// the daemon in the network's client namespace (with `mounts` in a private mount namespace of
// its own) and the Python front end beside it, which has sent `start`; `prepare` sees the run
// directory before the daemon first starts (to put a program of the test beside it); the front end
// runs as `frontEndUser` when given. Throws when the daemon or the front end does not come up.
// Used from the test's thread only.
class DaemonSession {
public:
    DaemonSession(const OpenVpnTestNetwork& network, int port, std::vector<BindMount> mounts = {},
                  const std::function<void(const DaemonDir&)>& prepare = {},
                  std::optional<TestUser> frontEndUser = std::nullopt);

    // (Re)starts the daemon and waits until it serves.
    void startDaemon();
    // startOpenVPN with the network's client configuration and the OvpnStartArgs `fields`
    // ("isKillSwitch=1 ..."), then connectOpenVPN with `password`; OpenVPN's pid from
    // "ovpn.pid", 0 when none appeared. Failures of the steps fail the current test. A non-empty
    // `config` is started instead of the network's client configuration.
    int connect(const std::string& password, const std::string& fields = "",
                const std::string& config = "");
    // The content of "ovpn.pid", empty when there is none.
    std::string readPidFile() const;
    // The daemon's file `name` beside its executable, empty when there is none.
    std::string logText(const std::string& name) const;
    // The front end's, the daemon's and the server's output and "zavo.log", for a failure.
    std::string diagnostics() const;

    const DaemonDir& dir() const { return runDir; }
    DaemonProcess& daemon() { return *daemonProcess; }
    PythonFrontEnd& frontEnd() { return *front; }

private:
    const OpenVpnTestNetwork& network;
    int port;
    std::vector<BindMount> mounts;
    DaemonDir runDir;
    std::unique_ptr<DaemonProcess> daemonProcess;
    std::unique_ptr<PythonFrontEnd> front;
};

}  // namespace testsupport
