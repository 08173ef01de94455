#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class NetNamespace;

// A file or directory mounted over another existing one, seen only by the process it is given to.
struct BindMount {
    std::string source;
    std::string target;
};

// A program run in the background for a test, its standard output and error going to a file.
// The destructor stops it (SIGTERM, then SIGKILL) and reaps it, also when a test failed.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path) with its arguments, inside `ns` when given, and with `mounts`
    // made in a private mount namespace of its own when there are any. Throws when the process
    // cannot be created; a program that fails to start exits with status 127, one whose
    // namespaces or mounts cannot be made with 126.
    void start(const std::vector<std::string>& argv, const std::string& outputFile,
               const NetNamespace* ns = nullptr, const std::vector<BindMount>& mounts = {});
    // True while the process has not exited.
    bool running();
    // Sends a signal to the process (SIGSTOP, SIGCONT, ...).
    void signal(int number) const;
    // SIGTERM, SIGKILL when it has not ended within two seconds; then reaps it.
    void stop();
    // Waits until the output file holds `text`; false when the time ran out or the process
    // ended without writing it.
    bool waitForOutput(const std::string& text, int timeoutMs);
    std::string output() const;
    // How the last started process ended, once reaped (by running() or stop()): its exit code,
    // or -1 when a signal ended it; empty while it runs or when none was started. Same thread
    // as the other calls; does not block.
    std::optional<int> exitStatus() const { return endStatus; }

    pid_t pid() const { return childPid; }

private:
    void reaped(int status);

    pid_t childPid = -1;
    std::optional<int> endStatus;
    std::string outputPath;
};

// Runs argv[0] (looked up in PATH) with its arguments to its end, without a shell, its standard
// output thrown away (its errors still shown); its exit status, -1 when it could not start or did
// not exit normally. Spawned without copying this process, for timing a program itself.
int runProgram(const std::vector<std::string>& argv);

// Runs `body` in a forked copy of this process (only the calling thread, in its namespaces) and
// returns the value the body returned as the copy's exit status (0..255); 125 when the body
// threw, -1 when no copy could be made or it did not exit normally. Blocks until the copy ends.
// Test assertions made inside the copy do not reach the test: return the outcome instead.
int runInForkedChild(const std::function<int()>& body);

}  // namespace testsupport
