#pragma once

// What a test does to a directory to make writes into it fail: fill its file system, make it
// read-only, put a directory where a file should be; and how it lists it. A directory that is
// not on a file system of its own gets one through TmpfsOver.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <ostream>
#include <set>
#include <stdexcept>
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

// The content of an existing `directory` copied onto a tmpfs of its own mounted over it, with
// `room` bytes to spare beyond what it holds (which fill() takes up). The mount is made in the
// test's mount namespace, so processes started afterwards, also in private mount namespaces of
// their own, see it and its files. The destructor unmounts it, also when the test failed; what
// was written there meanwhile goes with it, and the directory holds what it held before.
class TmpfsOver {
public:
    TmpfsOver(const std::string& directory, std::size_t room) : dir(directory) {
        const std::string quoted = shellQuote(dir);
        const std::string aside = shellQuote(staging.path());
        std::string used;
        if (run("du -s --block-size=1 " + quoted, &used) != 0) {
            throw std::runtime_error("cannot measure " + dir + ": " + used);
        }
        const std::size_t size = std::stoull(used) + room;
        // The content is copied, not moved: the directory keeps it under the mount.
        std::string output;
        if (run("cp -a " + quoted + "/. " + aside + " && mode=$(stat -c %a " + quoted +
                    ") && mount -t tmpfs -o size=" + std::to_string(size) + ",mode=$mode tmpfs " +
                    quoted + " && mount --make-private " + quoted + " && cp -a " + aside + "/. " +
                    quoted,
                &output) != 0) {
            run("mountpoint -q " + quoted + " && umount " + quoted);
            throw std::runtime_error("cannot put " + dir + " on a tmpfs: " + output);
        }
    }
    ~TmpfsOver() { run("umount " + shellQuote(dir) + " || umount -l " + shellQuote(dir)); }
    TmpfsOver(const TmpfsOver&) = delete;
    TmpfsOver& operator=(const TmpfsOver&) = delete;

private:
    std::string dir;
    TempDir staging{"tmpfsover"};
};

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
