#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace testsupport {

// The number of threads of this process now (the entries of /proc/self/task).
inline int threadCount() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(tasks);
    }
    return count;
}

// The number of descriptors this process has open now (the entries of /proc/self/fd, less the
// one this count opens to read them).
inline int openDescriptorCount() {
    int count = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(fds);
    }
    return count - 1;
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
