/*
 * Starts and supervises background programs for tests. start() prepares everything before fork;
 * the child then joins a network namespace, builds its bind mounts, redirects output and execs,
 * while the parent keeps only the pid. running(), stop() and the destructor collect the child with
 * waitpid and record its status through reaped(), which sets childPid back to -1. Two free
 * functions run something to completion instead: runProgram through posix_spawnp without copying
 * this process, runInForkedChild through fork and _exit.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "NetNamespace.h"
#include "Shell.h"

// Passed to posix_spawnp so the spawned program inherits this process's environment.
extern char** environ;

namespace testsupport {

ChildProcess::~ChildProcess() { stop(); }

namespace {

// In the forked child: a private mount namespace holding `mounts`. System calls only.
bool makeMounts(const std::vector<BindMount>& mounts) {
    if (mounts.empty()) {
        return true;
    }
    // Making / recursively private right after unshare keeps the bind mounts below from
    // propagating back into the parent's mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    for (const BindMount& mount : mounts) {
        if (::mount(mount.source.c_str(), mount.target.c_str(), nullptr, MS_BIND | MS_REC,
                    nullptr) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void ChildProcess::start(const std::vector<std::string>& argv, const std::string& outputFile,
                         const NetNamespace* ns, const std::vector<BindMount>& mounts) {
    if (argv.empty()) {
        throw std::invalid_argument("ChildProcess::start without a program");
    }
    // One object holds one process: starting again first stops and reaps the previous one.
    stop();
    outputPath = outputFile;
    // Everything the child needs is prepared before fork: only system calls run after it.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // O_CLOEXEC closes these descriptors at exec; the dup2 copies on stdout and stderr do not
    // carry the flag, so only they reach the program.
    const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int nsFd = -1;
    if (ns != nullptr) {
        nsFd = ::open(("/var/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (output < 0 || (ns != nullptr && nsFd < 0)) {
        // errno is saved before close() can overwrite it.
        const int error = errno;
        if (output >= 0) ::close(output);
        if (nsFd >= 0) ::close(nsFd);
        throw std::system_error(error, std::generic_category(), "ChildProcess " + argv[0]);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 126 marks a failed setns or mount setup and 127 a failed execv, so the parent
        // can tell them apart; setpgid gives the child a process group of its own.
        if ((nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) || !makeMounts(mounts)) {
            ::_exit(126);
        }
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        ::setpgid(0, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(output);
    if (nsFd >= 0) ::close(nsFd);
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    childPid = pid;
    // Cleared so exitStatus() stays empty while this child runs.
    endStatus.reset();
}

void ChildProcess::reaped(int status) {
    childPid = -1;
    // A child ended by a signal, such as stop()'s SIGKILL, records -1.
    endStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildProcess::running() {
    if (childPid <= 0) {
        return false;
    }
    int status;
    // WNOHANG makes this a poll; any result other than the child's pid, including 0 while it still
    // runs, counts as running.
    const pid_t result = ::waitpid(childPid, &status, WNOHANG);
    if (result == childPid) {
        reaped(status);
        return false;
    }
    return true;
}

void ChildProcess::signal(int number) const {
    if (childPid > 0) {
        ::kill(childPid, number);
    }
}

void ChildProcess::stop() {
    if (childPid <= 0) {
        return;
    }
    ::kill(childPid, SIGCONT);  // a stopped process would not act on SIGTERM
    ::kill(childPid, SIGTERM);
    // Polls every 20 ms for up to two seconds; running() reaps the child and sets childPid to -1
    // once it exits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still unreaped after the deadline, so it is killed and waited for without a time limit.
    if (childPid > 0) {
        ::kill(childPid, SIGKILL);
        int status = 0;
        ::waitpid(childPid, &status, 0);
        reaped(status);
    }
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (output().find(text) != std::string::npos) {
            return true;
        }
        // One last look after exit or timeout, since the text may have been written between the
        // first check and the end.
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            return output().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads the whole file on each call; empty before any start().
std::string ChildProcess::output() const { return outputPath.empty() ? "" : readFile(outputPath); }

int runProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is replaced by /dev/null; stderr stays attached.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    int status = 0;
    // Retries the wait when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runInForkedChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // Stays 125 when body throws.
        int result = 125;
        try {
            result = body();
        } catch (...) {
        }
        // No exit handlers: they belong to the parent's test run.
        ::_exit(result);
    }
    int status = 0;
    // Any wait error other than EINTR gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
