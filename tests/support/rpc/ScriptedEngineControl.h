#pragma once

#include <string>
#include <vector>

#include "Daemon.h"

namespace testsupport {

// The test's end of the ScriptedEngine of a daemon laid out with DaemonDir::Engine::Scripted:
// writes its commands and reads its journal. The engine exists from the daemon's first `start`
// on; commands written before wait in the pipe. Used from one thread.
class ScriptedEngineControl {
public:
    explicit ScriptedEngineControl(const DaemonDir& dir);
    ~ScriptedEngineControl();
    ScriptedEngineControl(const ScriptedEngineControl&) = delete;
    ScriptedEngineControl& operator=(const ScriptedEngineControl&) = delete;

    // Sends one command (see ScriptedEngine.h) and waits until the engine has run it, that is
    // until every subscriber has returned; false when that took longer than `timeoutMs`.
    bool command(const std::string& line, int timeoutMs = 30000);
    // Sends one command and returns at once; waitDone(n) with the returned number waits for it.
    int send(const std::string& line);
    bool waitDone(int number, int timeoutMs = 30000);
    // event KIND DETAIL / null KIND.
    bool raise(int kind, const std::string& detail) {
        return command("event " + std::to_string(kind) + " " + detail);
    }
    bool raiseNull(int kind) { return command("null " + std::to_string(kind)); }

    // The journal's lines so far, "done N" lines left out.
    std::vector<std::string> calls() const;

private:
    const DaemonDir& dir;
    int fd = -1;
    int sent = 0;
};

}  // namespace testsupport
