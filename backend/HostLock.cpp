/*
 * Lets only one daemon run on the host by holding an exclusive `flock` on a lock file inside a
 * private directory. The directory is made if missing, opened without following a link, and
 * checked before the file is opened relative to that same descriptor. The file is checked the same
 * way, then locked without waiting. On success the descriptor stays open, so the lock lasts for
 * the life of the process.
 */
#include "HostLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Whether `fd` is this user's own and open to no one else.
bool privateToUs(int fd, bool directory) {
    struct stat info;
    // No group or other permission bits may be set: 0700 passes, 0750 fails.
    return ::fstat(fd, &info) == 0 && (directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

bool takeHostLock(std::string& reason) {
    if (::mkdir(kLockDirectory, 0700) != 0 && errno != EEXIST) {
        reason = systemError(std::string("cannot make ") + kLockDirectory);
        return false;
    }
    const int directory = ::open(kLockDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        reason = systemError(std::string("cannot open ") + kLockDirectory);
        return false;
    }
    const bool ownDirectory = privateToUs(directory, true);
    // Opened through the checked directory's descriptor, so a path swapped in since the check is
    // never used; the name is the text after the last slash, "daemon.lock".
    const int fd = ownDirectory
                       ? ::openat(directory, std::strrchr(kLockFile, '/') + 1,
                                  O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)
                       : -1;
    // Saved before `close` can overwrite errno, so a failed open is reported with its own cause.
    const int openError = errno;
    ::close(directory);
    if (!ownDirectory) {
        reason = std::string(kLockDirectory) + " is not a directory of this user's own";
        return false;
    }
    if (fd < 0) {
        errno = openError;
        reason = systemError(std::string("cannot open ") + kLockFile);
        return false;
    }
    if (!privateToUs(fd, false)) {
        ::close(fd);
        reason = std::string(kLockFile) + " is not a file of this user's own";
        return false;
    }
    int result;
    // Retried only when a signal interrupts it; LOCK_NB makes a lock held elsewhere fail at once
    // with EWOULDBLOCK.
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        reason = errno == EWOULDBLOCK
                     ? std::string("another quillon daemon runs on this host (it holds ") +
                           kLockFile + ")"
                     : systemError(std::string("cannot lock ") + kLockFile);
        ::close(fd);
        return false;
    }
    // Held until the process ends: the descriptor is never closed.
    return true;
}
