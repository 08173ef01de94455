#include "processes/ProcessManager.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include "DurableFile.h"
#include "ProcessHandle.h"
#include "base/Utilities.h"

namespace {

bool fitsPid(int64_t pid) { return pid > 0 && pid <= INT_MAX; }

// How long a process of an earlier run has to end on SIGTERM before it is killed.
const int kTerminateGraceMs = 5000;

// Orders the writers of the pid files and the removal of "ovpn.pid".
std::mutex pidFileMutex;

const char* const kOvpnPidFile = "/ovpn.pid";

// A pid file holds one short line; more is not a pid file of the daemon's.
const std::size_t kPidFileLimit = 4096;
// A process's arguments as the kernel keeps them, bounded all the same.
const std::size_t kCommandLineLimit = 4 * 1024 * 1024;

// The first line of a file, empty when it cannot be read.
std::string firstLineOf(const std::string& path) {
    std::string text;
    int error = 0;
    if (readFileBounded(path, kPidFileLimit, text, error) == FileRead::Unreadable) {
        return "";
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

void ProcessManager::clearPending() {
    clearIfNeeded("ovpn.pid");
    clearIfNeeded("sd.pid");
}

void ProcessManager::clearIfNeeded(const std::string& fileName) {
    const std::string directory = getWorkDirName();
    const std::string path = directory + "/" + fileName;
    const std::string firstLine = firstLineOf(path);
    if (firstLine.empty()) {
        return;
    }
    int64_t pid = 0;
    if (parsePid(firstLine, pid)) {
        // The descriptor first, then the check of its command line: a process that is still
        // alive after the check is the one checked, and only it gets the signals, whatever
        // process gets its id afterwards.
        const childprocess::ProcessHandle process = childprocess::ProcessHandle::open(pid);
        if (process.valid() && isStartedFrom(pid, directory) && !process.ended()) {
            process.end(kTerminateGraceMs);
        }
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
    std::string cmdline;
    int error = 0;
    if (readFileBounded("/proc/" + std::to_string(pid) + "/cmdline", kCommandLineLimit, cmdline,
                        error) == FileRead::Unreadable) {
        return false;
    }
    const std::string prefix = directory + "/";
    for (std::size_t at = 0; at < cmdline.size();) {
        const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
        if (end - at >= prefix.size() && cmdline.compare(at, prefix.size(), prefix) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

bool ProcessManager::isProcessExited(int64_t pid) {
    return childprocess::ProcessHandle::open(pid).ended();
}

void ProcessManager::saveOvpnPid(int64_t pid) { savePid(kOvpnPidFile, pid); }

void ProcessManager::removeOvpnPidIfEnded() {
    const std::string path = getWorkDirName() + kOvpnPidFile;
    std::lock_guard<std::mutex> lock(pidFileMutex);
    int64_t pid = 0;
    std::string reason;
    if (parsePid(firstLineOf(path), pid) && isProcessExited(pid) &&
        durable::removeFile(path, reason) != 0) {
        writeLog("Cannot remove the pid file: " + reason);
    }
}

void ProcessManager::saveObfsProxyPid(int64_t pid) { savePid("/sd.pid", pid); }

void ProcessManager::savePid(const char* fileName, int64_t pid) {
    const std::string path = getWorkDirName() + fileName;
    std::lock_guard<std::mutex> lock(pidFileMutex);
    std::string reason;
    if (durable::replaceFile(path, std::to_string(pid), {0600}, reason) != 0) {
        writeLog("Cannot write the pid file: " + reason);
    }
}
