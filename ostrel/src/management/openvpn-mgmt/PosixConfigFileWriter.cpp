/*
 * Creates the config file fresh at its path with owner-only permissions, writes the text, and
 * returns a handle that holds the open descriptor and the file's device and inode numbers. The
 * handle's remove unlinks the path only while it still names that same file, and closes the
 * descriptor either way. Writing and removing both take one process-wide mutex, so a check and its
 * unlink never interleave with a replacement.
 */
#include "management/openvpn-mgmt/PosixConfigFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace ostrel {
namespace management {

namespace {

// Never destroyed: removals on detached threads may outlive main.
std::mutex& fileMutex() {
    // A function-local static is initialised only once, even when threads race to make the first
    // call.
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

std::string failure(const char* action, const std::string& path, int error) {
    return std::string("Cannot ") + action + " the temp config file '" + path +
           "': " + std::strerror(error);
}

class PosixWrittenFile : public api::AConfigFileWriter::WrittenFile {
public:
    PosixWrittenFile(std::string path, dev_t device, ino_t inode, int handle)
        : path(std::move(path)), device(device), inode(inode), handle(handle) {}

    ~PosixWrittenFile() override { closeHandle(); }

    // A second remove, or one after a failure, returns at once because closeHandle has set handle
    // to -1.
    void remove() override {
        if (handle < 0) {
            return;
        }
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(fileMutex());
            // lstat examines the path itself rather than a link's target, and an unlink that finds
            // the file gone (ENOENT) counts as done.
            struct stat info;
            // Gone already, or a later write replaced it and that file's owner removes it.
            if (::lstat(path.c_str(), &info) == 0 && info.st_dev == device &&
                info.st_ino == inode && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
                error = errno;
            }
        }
        closeHandle();
        if (error != 0) {
            throw std::runtime_error(failure("remove", path, error));
        }
    }

private:
    void closeHandle() {
        if (handle >= 0) {
            ::close(handle);
            handle = -1;
        }
    }

    const std::string path;
    const dev_t device;
    const ino_t inode;
    int handle;
};

}  // namespace

boost::shared_ptr<api::AConfigFileWriter::WrittenFile> PosixConfigFileWriter::write(
    const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> lock(fileMutex());
    // The file holds secrets: never reuse, follow or share an existing one.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error(failure("write", path, errno));
    }
    // O_EXCL makes the open fail if anything reappears at the path after the unlink, and O_CLOEXEC
    // keeps the descriptor out of started children.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        throw std::runtime_error(failure("write", path, errno));
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    int error = 0;
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0 && error == 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n > 0) {
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    struct stat info;
    // fstat on the descriptor records the identity of the file that was actually written.
    if (error == 0 && ::fstat(fd, &info) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        throw std::runtime_error(failure("write", path, error));
    }
    return boost::make_shared<PosixWrittenFile>(path, info.st_dev, info.st_ino, fd);
}

}  // namespace management
}  // namespace ostrel
