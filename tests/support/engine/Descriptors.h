#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace testsupport {

// The open descriptors of process `pid` with what each names ("socket:[inode]", "pipe:[inode]",
// a path, ...), read from /proc/PID/fd.
inline std::map<int, std::string> descriptorsOf(int pid) {
    std::map<int, std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* entries = ::opendir(dir.c_str());
    if (entries == nullptr) {
        return found;
    }
    while (dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[4096];
        const ssize_t n =
            ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) {
            found[std::atoi(entry->d_name)] = std::string(target, static_cast<size_t>(n));
        }
    }
    ::closedir(entries);
    return found;
}

}  // namespace testsupport
