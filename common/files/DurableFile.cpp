#include "DurableFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace durable {

namespace {

// The directory part of `path` and the name in it.
void splitPath(const std::string& path, std::string& directory, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory = ".";
        name = path;
    } else {
        directory = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// What every new file for `name` begins with, so that leftovers can be found.
std::string newFilePrefix(const std::string& name) { return "." + name + ".new-"; }

int failed(int error, const std::string& what, const std::string& path, std::string& reason) {
    reason = what + " " + path + ": " + std::strerror(error);
    return error;
}

bool writeAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// A new file in `directory`, created exclusively and never through a link; -1 with errno set.
int createNewFile(const std::string& directory, const std::string& name, mode_t mode,
                  std::string& created) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        created = directory + "/" + newFilePrefix(name) + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1));
        const int fd =
            ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Whether the file open as `fd` has the owner and group of `other` already (a writer that is not
// privileged may then keep them without the right to give them).
bool ownedAs(int fd, const struct stat& other) {
    struct stat info;
    return ::fstat(fd, &info) == 0 && info.st_uid == other.st_uid && info.st_gid == other.st_gid;
}

// Makes a rename or an unlink in `directory` durable. 0 or the error number.
int syncDirectory(const std::string& directory, std::string& reason) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(errno, "cannot open the directory", directory, reason);
    int error = 0;
    // A file system that cannot flush a directory (EINVAL) keeps its entries without it.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        error = failed(errno, "cannot flush the directory", directory, reason);
    }
    ::close(fd);
    return error;
}

}  // namespace

int replaceFile(const std::string& path, const std::string& content, const FileMode& mode,
                std::string& reason) {
    std::string directory;
    std::string name;
    splitPath(path, directory, name);
    if (name.empty()) return failed(EISDIR, "cannot replace", path, reason);

    struct stat existing;
    bool keep = false;
    if (::lstat(path.c_str(), &existing) == 0) {
        // Renaming over a directory would fail only after the new file was written.
        if (S_ISDIR(existing.st_mode)) return failed(EISDIR, "cannot replace", path, reason);
        keep = mode.keepExisting && S_ISREG(existing.st_mode);
    } else if (errno != ENOENT) {
        return failed(errno, "cannot read the status of", path, reason);
    }

    // Private until it has its final mode and owner, unless it is new and takes the mask.
    const bool plainCreate = !keep && mode.lessUmask;
    std::string created;
    const int fd = createNewFile(directory, name, plainCreate ? mode.mode : 0600, created);
    if (fd < 0) return failed(errno, "cannot create a new file beside", path, reason);

    int error = 0;
    if (!writeAll(fd, content)) {
        error = failed(errno, "cannot write", created, reason);
    } else if (keep && !ownedAs(fd, existing) &&
               ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        error = failed(errno, "cannot give the owner of " + path + " to", created, reason);
    } else if (!plainCreate && ::fchmod(fd, keep ? existing.st_mode & 07777 : mode.mode) != 0) {
        error = failed(errno, "cannot set the mode of", created, reason);
    } else if (::fsync(fd) != 0) {
        error = failed(errno, "cannot flush", created, reason);
    }
    if (::close(fd) != 0 && error == 0) {
        error = failed(errno, "cannot close", created, reason);
    }
    if (error == 0 && ::rename(created.c_str(), path.c_str()) != 0) {
        error = failed(errno, "cannot rename " + created + " to", path, reason);
    }
    if (error != 0) {
        ::unlink(created.c_str());
        return error;
    }
    return syncDirectory(directory, reason);
}

int removeFile(const std::string& path, std::string& reason) {
    if (::unlink(path.c_str()) != 0) {
        if (errno != ENOENT) return failed(errno, "cannot remove", path, reason);
        return 0;
    }
    std::string directory;
    std::string name;
    splitPath(path, directory, name);
    return syncDirectory(directory, reason);
}

int removeLeftovers(const std::string& path) {
    std::string directory;
    std::string name;
    splitPath(path, directory, name);
    const std::string prefix = newFilePrefix(name);
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
            ::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(listing);
    if (removed > 0) {
        std::string ignored;
        syncDirectory(directory, ignored);
    }
    return removed;
}

}  // namespace durable
