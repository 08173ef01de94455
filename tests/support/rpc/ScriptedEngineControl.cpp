/*
 * Gives the test a handle on a scripted engine: commands go as lines into the command pipe opened
 * at construction, and results come back by re-reading the engine's journal file. send numbers
 * each command, waitDone polls the journal for that number's "done N" line, command chains the
 * two, and calls returns the journal without those markers.
 */
#include "ScriptedEngineControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "Eventually.h"
#include "ScriptedEngine.h"

namespace testsupport {

namespace {

// Re-reads the whole journal on each call, so an empty journal yields an empty vector.
std::vector<std::string> journalLines(const DaemonDir& dir) {
    std::vector<std::string> lines;
    std::istringstream in(dir.text(ScriptedEngine::journalName()));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

ScriptedEngineControl::ScriptedEngineControl(const DaemonDir& dir) : dir(dir) {
    // Read and write: the open does not wait for the engine, whose reader comes with `start`.
    fd = ::open(dir.file(ScriptedEngine::commandsName()).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("no command pipe: was the directory laid out as scripted?");
    }
}

ScriptedEngineControl::~ScriptedEngineControl() { ::close(fd); }

int ScriptedEngineControl::send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to the engine's command pipe");
    }
    // Pre-increment numbers commands from 1: the first send returns 1, the second 2.
    return ++sent;
}

bool ScriptedEngineControl::waitDone(int number, int timeoutMs) {
    const std::string done = "done " + std::to_string(number);
    return eventually(
        [&] {
            for (const std::string& line : journalLines(dir)) {
                // Whole-line comparison, so waiting for "done 1" is not satisfied by "done 12".
                if (line == done) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::milliseconds(timeoutMs));
}

bool ScriptedEngineControl::command(const std::string& line, int timeoutMs) {
    return waitDone(send(line), timeoutMs);
}

std::vector<std::string> ScriptedEngineControl::calls() const {
    std::vector<std::string> lines;
    for (const std::string& line : journalLines(dir)) {
        // rfind at position 0 is a prefix test.
        if (line.rfind("done ", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace testsupport
