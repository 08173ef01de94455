#include "processes/ProcessSetup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/Utilities.h"

namespace {

const char* const kPrivateFiles[] = {"/zavo.log", "/zavo_ovpn.log", "/ovpn.pid", "/sd.pid",
                                     "/out/log.txt"};

// Far above what the daemon holds with its connection limit; a bound all the same, for any code
// that walks every possible descriptor.
const rlim_t kDescriptorLimitCap = 65536;

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t wanted =
        limit.rlim_max < kDescriptorLimitCap ? limit.rlim_max : kDescriptorLimitCap;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Makes the file or folder at `path` (not a link) the daemon user's only (0600 / 0700) when it
// has any group or other permission or another owner; false when it exists and cannot be.
bool narrowToOwner(const std::string& path, bool folder) {
    const int fd = ::open(
        path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) {
        return errno == ENOENT;
    }
    struct stat info {};
    bool done = ::fstat(fd, &info) == 0;
    if (done && info.st_uid != ::geteuid()) {
        done = ::fchown(fd, ::geteuid(), ::getegid()) == 0;
    }
    if (done && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        done = ::fchmod(fd, folder ? 0700 : 0600) == 0;
    }
    ::close(fd);
    return done;
}

}  // namespace

void prepareDaemonProcess() {
    ::umask(077);
    raiseDescriptorLimit();
    const std::string directory = getWorkDirName();
    for (const char* name : kPrivateFiles) {
        if (!narrowToOwner(directory + name, false)) {
            writeLog(std::string("Cannot make private: ") + directory + name);
        }
    }
    // Made here, before the engine would make it readable by everyone.
    if (::mkdir((directory + workDirectory).c_str(), 0700) != 0 && errno != EEXIST) {
        writeLog(std::string("Cannot create directory: ") + directory + workDirectory);
    }
    if (!narrowToOwner(directory + workDirectory, true)) {
        writeLog(std::string("Cannot make private: ") + directory + workDirectory);
    }
}
