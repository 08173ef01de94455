/*
 * Records the pids of the OpenVPN and obfs proxy children in files in the work directory, and ends
 * what an earlier run left behind. Writers and the conditional removal of ovpn.pid share
 * pidFileMutex, so the check-then-unlink cannot remove a pid saved in between. clearPending kills
 * a recorded process only when its command line names a path under the work directory, then
 * removes the file.
 */
#include "ProcessManager.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Utilities.h"

namespace {

// Keeps the cast to pid_t exact and keeps kill from receiving 0 or -1, which address process
// groups.
bool fitsPid(int64_t pid) { return pid > 0 && pid <= INT_MAX; }

// Orders the writers of the pid files and the removal of "ovpn.pid".
std::mutex pidFileMutex;

// Appended directly to getWorkDirName(), hence the leading slash.
const char* const kOvpnPidFile = "/ovpn.pid";

// The first line of a file, empty when it cannot be read.
std::string firstLineOf(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

}  // namespace

void ProcessManager::clearPending() {
    clearIfNeeded("ovpn.pid");
    clearIfNeeded("sd.pid");
}

void ProcessManager::clearIfNeeded(const std::string& fileName) {
    const std::string directory = getWorkDirName();
    const std::string path = directory + "/" + fileName;
    std::string firstLine;
    {
        std::ifstream file(path);
        if (!file || !std::getline(file, firstLine) || firstLine.empty()) {
            return;
        }
    }
    int64_t pid = 0;
    // The command-line check keeps a pid reused by an unrelated process from being killed; the
    // file is removed either way.
    if (parsePid(firstLine, pid) && isStartedFrom(pid, directory)) {
        killProcess(pid);
    }
    std::remove(path.c_str());
}

bool ProcessManager::parsePid(const std::string& firstLine, int64_t& pid) {
    long long value = 0;
    if (!readDecimal(firstLine, value) || !fitsPid(value)) {
        return false;
    }
    pid = value;
    return true;
}

bool ProcessManager::isStartedFrom(int64_t pid, const std::string& directory) {
    if (!fitsPid(pid) || directory.empty()) {
        return false;
    }
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string prefix = directory + "/";
    // cmdline separates arguments with NUL bytes; any argument starting with directory/ counts.
    for (std::string argument; std::getline(cmdline, argument, '\0');) {
        if (argument.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

bool ProcessManager::killProcess(int64_t pid) {
    if (!fitsPid(pid)) {
        return false;
    }
    const pid_t target = static_cast<pid_t>(pid);
    const bool terminated = ::kill(target, SIGTERM) == 0;
    // SIGTERM gets ten 500 ms checks, 5 s in all, before SIGKILL.
    for (int poll = 0; poll < 10; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (isProcessExited(pid)) {
            return terminated;
        }
    }
    return ::kill(target, SIGKILL) == 0;
}

bool ProcessManager::isProcessExited(int64_t pid) {
    if (!fitsPid(pid)) {
        return true;
    }
    // EPERM means the process exists, so its stat file decides.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return true;
    }
    // A zombie has ended; only its parent's wait is missing.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    // The state letter follows ") " after a command name that may itself contain parentheses: "123
    // (a b) Z" gives Z. An unreadable stat file counts as ended.
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

void ProcessManager::saveOvpnPid(int64_t pid) { savePid(kOvpnPidFile, pid); }

void ProcessManager::removeOvpnPidIfEnded() {
    const std::string path = getWorkDirName() + kOvpnPidFile;
    std::lock_guard<std::mutex> lock(pidFileMutex);
    int64_t pid = 0;
    if (parsePid(firstLineOf(path), pid) && isProcessExited(pid) && ::unlink(path.c_str()) != 0 &&
        errno != ENOENT) {
        writeLog("Cannot remove " + path + ": " + std::strerror(errno));
    }
}

void ProcessManager::saveObfsProxyPid(int64_t pid) { savePid("/sd.pid", pid); }

void ProcessManager::savePid(const char* fileName, int64_t pid) {
    const std::string path = getWorkDirName() + fileName;
    std::lock_guard<std::mutex> lock(pidFileMutex);
    // Truncated and rewritten with owner-only permissions; an open failure is skipped silently.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = std::to_string(pid);
    const ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}
