#pragma once

#include <string>

#include "ChildProcess.h"

namespace testsupport {

class NetNamespace;

// An unprivileged local user (uid and gid 65534, no groups, through setpriv) who tries to take
// or block a session's local control channel, run inside a network namespace of the test:
//  - Mode::HoldListeners connects to every new root-owned listener on 127.0.0.1 it finds in the
//    world-readable /proc/net/tcp and holds the connection; it also tries every unix socket
//    path listed in /proc/net/unix. Its output names each: "held PORT", "unix-held PATH",
//    "unix-refused PATH".
//  - Mode::BindPortRange binds (without listening) every port of 127.0.0.1:20000-20999 it can.
// Both print "ready" once they run. The destructor ends the attacker.
class LoopbackAttacker {
public:
    enum class Mode { HoldListeners, BindPortRange };

    // Starts the attacker in `ns` and waits until it is ready; throws std::runtime_error when
    // it is not within ten seconds.
    LoopbackAttacker(Mode mode, const NetNamespace& ns, const std::string& outputFile);

    // Waits until the attacker's output holds `text`.
    bool waitForOutput(const std::string& text, int timeoutMs) {
        return process.waitForOutput(text, timeoutMs);
    }
    std::string output() const { return process.output(); }

private:
    ChildProcess process;
};

}  // namespace testsupport
