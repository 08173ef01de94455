#pragma once

// A process held by its process descriptor (pidfd): asked whether it has ended, signalled, ended
// and, when it is a child of the caller, collected, each through the descriptor and never through
// its id. An id names whatever process the system gave it last; a descriptor names one process
// for as long as it is held, so that nothing reaches another process that got the id after this
// one ended, and asking whether it has ended never collects it. Compiled into each of its users
// (the engine library and the daemon).

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

namespace childprocess {

// What `ProcessHandle::end` did.
enum class Ending {
    // It had ended before anything was sent.
    AlreadyEnded,
    // It ended within the grace period after SIGTERM.
    Terminated,
    // It was sent SIGKILL and has ended.
    Killed,
    // A signal could not be sent (no permission): it may still run.
    NotSignalled,
};

// What `ProcessHandle::collect` found.
enum class Collected {
    // The child runs; nothing was collected.
    Running,
    // The child had ended and is collected now; `end` tells how.
    Now,
    // Nothing to collect: collected before, not a child of the caller, or no process.
    Nothing,
};

// One process's descriptor, closed with the handle (which leaves the process alone). Moves, does
// not copy. `ended`, `awaitEnd` and `signal` only read the descriptor: any thread may call them
// at once, also while another collects; the caller orders the moves and the destruction.
class ProcessHandle {
public:
    ProcessHandle() = default;
    // Takes `fd`, a process descriptor of the process `pid`.
    ProcessHandle(int fd, pid_t pid) : fd(fd), pid(pid) {}
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // The descriptor of whatever process has the id `pid` now (pidfd_open), child or not, ended
    // and uncollected (a zombie) included; empty when there is none or `pid` is not a process id
    // (not positive, out of range). What names the process (a pid file, /proc) is checked after
    // this, with `ended` false afterwards: the check was then of the process held.
    static ProcessHandle open(int64_t pid);

    bool valid() const { return fd >= 0; }
    // The id it had when the handle was made; 0 for an empty handle.
    pid_t id() const { return pid; }
    // The descriptor, readable once the process has ended; -1 for an empty handle.
    int descriptor() const { return fd; }

    // Whether the process has ended (a zombie has): never blocks, never collects. True for an
    // empty handle.
    bool ended() const;
    // Waits up to `timeoutMs` (-1: without bound) for the process's end; whether it has ended.
    bool awaitEnd(int timeoutMs) const;
    // Sends `number` to this process (pidfd_send_signal); false when it could not (it was
    // collected, no permission, empty handle).
    bool signal(int number) const;
    // SIGTERM, then up to `graceMs` for the process to end (none when 0: SIGKILL at once), then
    // SIGKILL, and waits until it has ended. Leaves a child to be collected. Blocks.
    Ending end(int graceMs) const;
    // Collects the child when it has ended (waitid on the descriptor), without blocking; `end`
    // is filled when it was collected now, zeroed otherwise.
    Collected collect(siginfo_t& end) const;

private:
    void close();

    int fd = -1;
    pid_t pid = 0;
};

}  // namespace childprocess
