#pragma once

#include <dirent.h>

#include <chrono>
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
