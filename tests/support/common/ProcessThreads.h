#pragma once

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Eventually.h"

namespace testsupport {

// The entries of the directory `path`, without "." and "..".
inline int entryCount(const char* path) {
    int count = 0;
    if (DIR* entries = ::opendir(path)) {
        while (dirent* entry = ::readdir(entries)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(entries);
    }
    return count;
}

// ThreadSanitizer starts a thread of its own at the first thread start: a first call makes it
// come, before any count or list of this process's threads is taken.
inline void startRuntimeThreads() {
    static const bool started = [] {
        pid_t passing = 0;
        std::thread([&passing] { passing = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
        // A joined thread may stay listed for a moment after its end.
        const std::string entry = "/proc/self/task/" + std::to_string(passing);
        struct stat status;
        return eventually([&] { return ::stat(entry.c_str(), &status) != 0; });
    }();
    (void)started;
}

// The number of threads of this process now (the entries of /proc/self/task).
inline int threadCount() {
    startRuntimeThreads();
    return entryCount("/proc/self/task");
}

// The ids of the threads of the process `pid` now; 0: this process.
inline std::set<int> threadIds(int pid = 0) {
    std::set<int> ids;
    if (pid == 0) {
        startRuntimeThreads();
    }
    const std::string tasks =
        pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    if (DIR* entries = ::opendir(tasks.c_str())) {
        while (dirent* entry = ::readdir(entries)) {
            if (entry->d_name[0] != '.') {
                ids.insert(std::atoi(entry->d_name));
            }
        }
        ::closedir(entries);
    }
    return ids;
}

// Whether the thread `tid` of this process waits in poll (or ppoll) with no time limit now:
// nothing is due for it until one of its descriptors becomes ready. False while it runs or
// waits in anything else (/proc/self/task/TID/syscall: the call's number and arguments).
inline bool waitsInPollWithoutTimeLimit(int tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    if (!(file >> call)) {
        return false;  // "running", or the thread is gone
    }
    unsigned long args[3] = {};
    for (unsigned long& arg : args) {
        if (!(file >> std::hex >> arg)) {
            return false;
        }
    }
#ifdef SYS_poll
    if (call == SYS_poll) {
        // The time-out is an int: negative, whatever the upper half of the register holds.
        return static_cast<int32_t>(static_cast<uint32_t>(args[2])) < 0;
    }
#endif
    return call == SYS_ppoll && args[2] == 0;  // no timespec
}

// Whether every thread of the process `pid` waits in a system call now: none runs, is ready to
// run or waits elsewhere (a page fault), so the process has done what it was given so far.
// False when the process is gone or its threads cannot be read.
inline bool allThreadsWaitInSystemCalls(int pid) {
    const std::set<int> ids = threadIds(pid);
    for (int id : ids) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(id) +
                           "/syscall");
        long call = -1;
        if (!(file >> call) || call < 0) {
            return false;
        }
    }
    return !ids.empty();
}

// Unread bytes of every inotify instance this process holds: 0 once each event the kernel
// queued for them has been read.
inline int unreadInotifyBytes() {
    int unread = 0;
    if (DIR* entries = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(entries)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            int pending = 0;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target) == "anon_inode:inotify" &&
                ::ioctl(std::atoi(entry->d_name), FIONREAD, &pending) == 0) {
                unread += pending;
            }
        }
        ::closedir(entries);
    }
    return unread;
}

// The number of descriptors this process has open now, less the one the count itself opens.
inline int openDescriptorCount() { return entryCount("/proc/self/fd") - 1; }

// The inotify watches this process's descriptors hold on the file or directory `path` now (the
// "inotify" lines of /proc/self/fdinfo that name its inode); 0 when `path` does not exist.
inline int inotifyWatchCount(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        return 0;
    }
    std::ostringstream inode;
    inode << "ino:" << std::hex << status.st_ino << ' ';
    int count = 0;
    if (DIR* entries = ::opendir("/proc/self/fdinfo")) {
        while (dirent* entry = ::readdir(entries)) {
            std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
            for (std::string line; std::getline(info, line);) {
                if (line.rfind("inotify wd:", 0) == 0 &&
                    line.find(inode.str()) != std::string::npos) {
                    ++count;
                }
            }
        }
        ::closedir(entries);
    }
    return count;
}

// Waits until the process has at most `count` threads; false when it still has more after
// `timeout` (short-lived helper threads may take a moment to end).
inline bool waitForThreadCountAtMost(int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (threadCount() > count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testsupport
