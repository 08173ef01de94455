/*
 * Holds a child by its process descriptor (pidfd) and pid, move-only so one handle owns the
 * descriptor. open makes the descriptor; ended and awaitEnd poll it, since a pidfd becomes
 * readable once the process ends; signal sends through it, so the signal cannot reach a reused
 * pid. end escalates from SIGTERM to SIGKILL on top of these, and collect reaps without blocking.
 */
#include "ProcessHandle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace childprocess {

ProcessHandle::~ProcessHandle() { close(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd(other.fd), pid(other.pid) {
    other.fd = -1;
    other.pid = 0;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        // The target's own descriptor is closed first so it is not leaked when it takes another's.
        close();
        fd = other.fd;
        pid = other.pid;
        other.fd = -1;
        other.pid = 0;
    }
    return *this;
}

void ProcessHandle::close() {
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
    pid = 0;
}

ProcessHandle ProcessHandle::open(int64_t pid) {
    // pid_t is an int, so values outside 1..INT_MAX cannot name a process and yield an empty
    // handle.
    if (pid <= 0 || pid > INT_MAX) {
        return ProcessHandle();
    }
    // Close-on-exec as every process descriptor.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
    if (fd < 0) {
        return ProcessHandle();
    }
    return ProcessHandle(fd, static_cast<pid_t>(pid));
}

bool ProcessHandle::ended() const { return awaitEnd(0); }

bool ProcessHandle::awaitEnd(int timeoutMs) const {
    if (fd < 0) {
        return true;
    }
    pollfd ready{fd, POLLIN, 0};
    int result;
    do {
        result = ::poll(&ready, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    // Only readability counts as ended; a timeout or a poll error returns false.
    return result > 0;
}

bool ProcessHandle::signal(int number) const {
    return fd >= 0 && ::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0U) == 0;
}

// With graceMs 500 the child gets SIGTERM and half a second; if still running it gets SIGKILL and
// end waits without limit.
Ending ProcessHandle::end(int graceMs) const {
    if (ended()) {
        return Ending::AlreadyEnded;
    }
    if (graceMs > 0 && signal(SIGTERM) && awaitEnd(graceMs)) {
        return Ending::Terminated;
    }
    if (!signal(SIGKILL)) {
        // It ended meanwhile, or it is not the caller's to end.
        return ended() ? Ending::Terminated : Ending::NotSignalled;
    }
    awaitEnd(-1);
    return Ending::Killed;
}

Collected ProcessHandle::collect(siginfo_t& end) const {
    std::memset(&end, 0, sizeof end);
    if (fd < 0) {
        return Collected::Nothing;
    }
    int result;
    do {
        result = ::waitid(P_PIDFD, static_cast<id_t>(fd), &end, WEXITED | WNOHANG);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return Collected::Nothing;
    }
    // With WNOHANG a running child leaves si_pid 0, which the memset above guarantees.
    return end.si_pid == 0 ? Collected::Running : Collected::Now;
}

}  // namespace childprocess
