/*
 * Reads and writes a store kept as an XML property-list file, and takes an advisory lock on a
 * ".lock" file beside it. FileLock holds a flock on that file through one descriptor.
 * readPlistFile loads the whole file and accepts only a dictionary root. writePlistFile serializes
 * a tree and replaces the file through the durable-file helpers. Both report a FileIdentity
 * (device, inode, size, modification time) so callers can tell whether the file changed since they
 * last read or wrote it. Failures go through fail with a status, and EACCES and EPERM become an
 * access error.
 */
#include "sysconfig/PlistFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DurableFile.h"
#include "sysconfig/SCStatus.h"

namespace sc::detail {

namespace {

// Returns whatever fail returns, so failure paths can end with it directly.
bool failErrno(int error, const std::string& what, const std::string& path) {
    const int status = (error == EACCES || error == EPERM) ? kSCStatusAccessError : kSCStatusFailed;
    return fail(status, what + " " + path + ": " + std::strerror(error));
}

// The modification time is counted in nanoseconds: 2 s and 5 ns give 2000000005.
FileIdentity identityFromStat(const struct stat& info) {
    FileIdentity identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modifiedNs =
        static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return identity;
}

}  // namespace

// Two identities are equal only when all four fields match. A replaced file gets a new inode, and
// an edit in place changes the size or the time.
bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs;
}

FileLock::~FileLock() { release(); }

// Any lock already held is released first, so one object holds at most one lock. O_CREAT makes the
// lock file on first use, and a flock interrupted by a signal is retried. When wait is false and
// another process holds the lock, the result is kSCStatusPrefsBusy. fd is set only on success.
bool FileLock::acquire(const std::string& storePath, bool exclusive, bool wait) {
    release();
    const std::string lockPath = storePath + ".lock";
    // Read-only: flock needs no write access, and a writable descriptor would pin the mount.
    const int lockFd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) return failErrno(errno, "open", lockPath);
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    int result;
    do {
        result = ::flock(lockFd, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(lockFd);
        if (error == EWOULDBLOCK) return fail(kSCStatusPrefsBusy, lockPath + " is locked");
        return failErrno(error, "flock", lockPath);
    }
    fd = lockFd;
    return true;
}

void FileLock::release() {
    if (fd >= 0) {
        ::close(fd);  // closing the only descriptor drops the flock
        fd = -1;
    }
}

// A path that cannot be stat'ed gives a default-constructed identity rather than an error.
FileIdentity identityOf(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? identityFromStat(info) : FileIdentity();
}

// A missing file is reported as kSCStatusNoConfigFile. Exactly st_size bytes are read, and a read
// that ends early counts as a failure. An empty file is never parsed, so it fails as "not a
// dictionary". root and identity change only on success, and identity comes from the fstat of the
// descriptor that was read.
bool readPlistFile(const std::string& path, Plist& root, FileIdentity& identity) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return fail(kSCStatusNoConfigFile, path + " does not exist");
        return failErrno(errno, "open", path);
    }
    struct stat info;
    std::vector<char> content;
    bool ok = ::fstat(fd, &info) == 0;
    if (ok) {
        content.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (ok && done < content.size()) {
            const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0)
                ok = false;
            else
                done += static_cast<std::size_t>(got);
        }
    }
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    if (!ok) return failErrno(error, "read", path);

    plist_t parsed = nullptr;
    if (!content.empty()) {
        plist_from_xml(content.data(), static_cast<std::uint32_t>(content.size()), &parsed);
    }
    Plist owned(parsed);
    if (parsed == nullptr || plist_get_node_type(parsed) != PLIST_DICT) {
        return fail(kSCStatusFailed, path + " is not an XML property list holding a dictionary");
    }
    root = std::move(owned);
    identity = identityFromStat(info);
    return true;
}

// The property list is serialized before the file is touched, so a tree that cannot be expressed
// leaves the file as it was. The identity is taken again after the replacement.
bool writePlistFile(const std::string& path, plist_t root, FileIdentity& identity) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    if (xml == nullptr) return fail(kSCStatusFailed, "cannot express the content of " + path);
    const std::string content(xml, length);
    std::free(xml);
    // Every writer holds the store's lock exclusively: a new file beside it is a leftover of a
    // writer that was ended before it could finish.
    durable::removeLeftovers(path);
    // A file that is replaced keeps its mode and owner; a new one is 0644, owned by the writer.
    std::string reason;
    const int error = durable::replaceFile(path, content, {0644, true}, reason);
    if (error != 0) {
        const int status =
            (error == EACCES || error == EPERM) ? kSCStatusAccessError : kSCStatusFailed;
        return fail(status, reason);
    }
    identity = identityOf(path);
    return true;
}

}  // namespace sc::detail
