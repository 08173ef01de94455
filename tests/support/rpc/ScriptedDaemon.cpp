/*
 * Starts the daemon in the given network namespace with the mounts and waits for its start line,
 * then starts the Python front end on the same port; diagnostics gathers all their output for
 * failure messages.
 */
#include "ScriptedDaemon.h"

#include <stdexcept>

#include "ScriptedEngine.h"

namespace testsupport {

ScriptedDaemon::ScriptedDaemon(const NetNamespace& ns, const std::vector<BindMount>& mounts) {
    daemonProcess = std::make_unique<DaemonProcess>(runDir, kPort, &ns, mounts);
    // If the start line does not appear in time, the daemon's output goes into the exception.
    if (!daemonProcess->process().waitForOutput("Starting the server...", 15000)) {
        throw std::runtime_error("the daemon did not start\n" + daemonProcess->output());
    }
    front = std::make_unique<PythonFrontEnd>(kPort, &ns);
}

std::string ScriptedDaemon::diagnostics() const {
    // A part not yet created gives an empty section instead of a null dereference.
    return "--- front end\n" + (front ? front->output() : "") + "--- daemon\n" +
           (daemonProcess ? daemonProcess->output() : "") + "--- engine\n" +
           runDir.text(ScriptedEngine::journalName()) + "--- zavo.log\n" + log();
}

}  // namespace testsupport
