#include "sysconfig/PlistFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sysconfig/SCStatus.h"

namespace sc::detail {

namespace {

bool failErrno(int error, const std::string& what, const std::string& path) {
    const int status = (error == EACCES || error == EPERM) ? kSCStatusAccessError : kSCStatusFailed;
    return fail(status, what + " " + path + ": " + std::strerror(error));
}

FileIdentity identityFromStat(const struct stat& info) {
    FileIdentity identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modifiedNs =
        static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return identity;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs;
}

FileLock::~FileLock() { release(); }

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

FileIdentity identityOf(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? identityFromStat(info) : FileIdentity();
}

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

bool writePlistFile(const std::string& path, plist_t root, FileIdentity& identity) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    if (xml == nullptr) return fail(kSCStatusFailed, "cannot express the content of " + path);
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        std::free(xml);
        return failErrno(error, "create a temporary file for", path);
    }
    // A file that is replaced keeps its mode and owner; a new one is 0644, owned by the writer.
    // The temporary file is private (0600) until then.
    struct stat info;
    struct stat existing;
    const bool replaces = ::stat(path.c_str(), &existing) == 0;
    bool ok = writeAll(fd, xml, length) && ::fstat(fd, &info) == 0;
    if (ok && replaces && (existing.st_uid != info.st_uid || existing.st_gid != info.st_gid)) {
        ok = ::fchown(fd, existing.st_uid, existing.st_gid) == 0;
    }
    ok = ok && ::fchmod(fd, replaces ? existing.st_mode & 07777 : 0644) == 0 && ::fsync(fd) == 0 &&
         ::fstat(fd, &info) == 0;
    int error = errno;
    std::free(xml);
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return failErrno(error, "write", path);
    }
    // The rename itself reaches the disk only with the directory.
    const int directory = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    identity = identityFromStat(info);
    return true;
}

}  // namespace sc::detail
