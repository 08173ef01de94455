#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Handle of the obfs4 proxy child. Releasing it (destruction, reset) leaves the process alone.
// Not thread-safe: the handler serialises every use under its obfsMutex. Only the handle
// collects the child, so its id is never waited for or signalled once it may name another
// process.
class ObfsProxyProcess {
public:
    ObfsProxyProcess() = default;
    ObfsProxyProcess(const ObfsProxyProcess&) = delete;
    ObfsProxyProcess& operator=(const ObfsProxyProcess&) = delete;

    // Starts argv[0] with `argv` (argv[0] included), inheriting standard input, output and
    // error, the environment and the working directory, and no other descriptor. Returns once
    // the program runs; throws std::system_error when it cannot be started. The handle must be
    // empty.
    void launch(const std::vector<std::string>& argv);
    // True while the child has not ended; collects an ended child and fills `end` with how it
    // ended. Does not block.
    bool running(siginfo_t& end);
    // SIGKILL unless collected, then waits until it is (blocking); false when it cannot be
    // waited for.
    bool terminate();
    // Forgets the child.
    void reset();
    bool valid() const { return pid > 0; }
    pid_t id() const { return pid; }

private:
    pid_t pid = 0;
    bool collected = false;
};
