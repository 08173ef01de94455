#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Daemon.h"
#include "NetNamespace.h"
#include "ScriptedEngineControl.h"

namespace testsupport {

// The daemon's test build (its engine a ScriptedEngine) running in the test's namespace `ns`,
// with `mounts` in a private mount namespace of its own, the Python front end beside it (which
// has sent nothing yet) and the test's end of the engine. Throws when the daemon or the front
// end does not come up. Used from the test's thread only.
class ScriptedDaemon {
public:
    explicit ScriptedDaemon(const NetNamespace& ns, const std::vector<BindMount>& mounts = {});

    static constexpr int kPort = 9090;  // the namespace is the test's own

    const DaemonDir& dir() const { return runDir; }
    DaemonProcess& daemon() { return *daemonProcess; }
    PythonFrontEnd& frontEnd() { return *front; }
    ScriptedEngineControl& engine() { return control; }
    // "zavo.log".
    std::string log() const { return runDir.text("zavo.log"); }
    // The front end's and the daemon's output, the engine's journal and "zavo.log".
    std::string diagnostics() const;

private:
    DaemonDir runDir{DaemonDir::Engine::Scripted};
    ScriptedEngineControl control{runDir};
    std::unique_ptr<DaemonProcess> daemonProcess;
    std::unique_ptr<PythonFrontEnd> front;
};

}  // namespace testsupport
