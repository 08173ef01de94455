#include "processes/ProcessManager.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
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
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string prefix = directory + "/";
    for (std::string argument; std::getline(cmdline, argument, '\0');) {
        if (argument.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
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
