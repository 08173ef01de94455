#pragma once

// What a test does to a directory to make writes into it fail: fill its file system, make it
// read-only, put a directory where a file should be; and how it lists it.

#include <fcntl.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <string>

#include "Shell.h"

namespace testsupport {

// Ways a write into a directory fails.
enum class Condition { Full, ReadOnly, DirectoryAtTarget };

inline const char* nameOf(Condition condition) {
    switch (condition) {
        case Condition::Full:
            return "Full";
        case Condition::ReadOnly:
            return "ReadOnly";
        case Condition::DirectoryAtTarget:
            return "DirectoryAtTarget";
    }
    return "";
}

inline void PrintTo(Condition condition, std::ostream* out) { *out << nameOf(condition); }

// The system's text for the error each condition gives.
inline const char* errorTextOf(Condition condition) {
    switch (condition) {
        case Condition::Full:
            return "No space left on device";
        case Condition::ReadOnly:
            return "Read-only file system";
        case Condition::DirectoryAtTarget:
            return "Is a directory";
    }
    return "";
}

// Writes to a new file in `directory` until its file system has no room left.
inline void fill(const std::string& directory) {
    const int fd = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

// Makes `condition` true for writes of `target`, whose directory `directory` is the mount
// point of a tmpfs of the test's namespace.
inline void bring(Condition condition, const std::string& directory, const std::string& target) {
    switch (condition) {
        case Condition::Full:
            fill(directory);
            break;
        case Condition::ReadOnly:
            runOrFail("mount -o remount,ro " + shellQuote(directory));
            break;
        case Condition::DirectoryAtTarget:
            runOrFail("rm -f " + shellQuote(target) + " && mkdir " + shellQuote(target));
            break;
    }
}

// The names in `directory`.
inline std::set<std::string> namesIn(const std::string& directory) {
    std::string listing;
    run("ls -A " + shellQuote(directory), &listing);
    std::set<std::string> names;
    std::size_t begin = 0;
    for (std::size_t end; (end = listing.find('\n', begin)) != std::string::npos; begin = end + 1) {
        names.insert(listing.substr(begin, end - begin));
    }
    return names;
}

// The content of `path`, or "(directory)" / "(none)".
inline std::string contentOf(const std::string& path) {
    if (::access((path + "/.").c_str(), F_OK) == 0) return "(directory)";
    if (::access(path.c_str(), F_OK) != 0) return "(none)";
    return readFile(path);
}

}  // namespace testsupport
