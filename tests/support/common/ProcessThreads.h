#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

// The number of threads of this process now (the entries of /proc/self/task).
inline int threadCount() {
    // ThreadSanitizer starts a thread of its own at the first thread start: let it come first.
    static const bool runtimeThreadStarted = [] {
        std::thread([] {}).join();
        // A joined thread may stay listed for a moment after its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
    }();
    (void)runtimeThreadStarted;
    return entryCount("/proc/self/task");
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
