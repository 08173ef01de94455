/*
 * Makes a private mkdtemp directory under a base path, keeps an open descriptor of it with its
 * device and inode, and derives the socket and password paths from its name. The constructor
 * undoes its own work on each failure, so a throwing constructor leaves no directory behind. The
 * destructor unlinks the two fixed names through the descriptor and removes the directory only
 * while its path still names the same inode.
 */
#include "management/socketIO/ManagementDirectory.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ostrel {
namespace management {

namespace {

const char* const cSocketName = "mgmt.sock";
const char* const cPasswordName = "mgmt.pw";

}  // namespace

// One byte of sun_path is left for the terminating NUL.
size_t ManagementDirectory::maxSocketPath() { return sizeof(sockaddr_un().sun_path) - 1; }

ManagementDirectory::ManagementDirectory(const std::string& base) : handle(-1) {
    // The client tells a socket's path from a host name by its leading '/'.
    std::string absolute = base;
    if (absolute.empty() || absolute[0] != '/') {
        // A current directory longer than 4096 bytes makes getcwd fail, which raises system_error.
        std::vector<char> current(4096);
        if (::getcwd(current.data(), current.size()) == nullptr) {
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot resolve the work directory '" + base + "'");
        }
        absolute = std::string(current.data()) + "/" + base;
    }
    // mkdtemp replaces the six trailing X's in place, so the name goes into a writable,
    // NUL-terminated vector.
    std::string pattern = absolute + "/mgmt-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the directory with mode 0700 whatever the umask allows more.
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot make the management directory in '" + absolute + "'");
    }
    directory = name.data();
    // O_NOFOLLOW refuses a symbolic link at the name; the device and inode recorded below identify
    // this directory for the destructor.
    handle = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (handle < 0 || ::fstat(handle, &info) != 0) {
        const int error = errno;
        if (handle >= 0) {
            ::close(handle);
        }
        ::rmdir(directory.c_str());
        throw std::system_error(error, std::generic_category(),
                                "Cannot open the management directory '" + directory + "'");
    }
    device = info.st_dev;
    inode = info.st_ino;
    // Checked on the final name, suffix and "mgmt.sock" included; on failure the fresh directory
    // is removed again.
    if (socketPath().size() > maxSocketPath()) {
        const std::string path = socketPath();
        ::close(handle);
        ::rmdir(directory.c_str());
        throw std::invalid_argument("The management socket's path is longer than " +
                                    std::to_string(maxSocketPath()) + " bytes: " + path);
    }
}

ManagementDirectory::~ManagementDirectory() {
    ::unlinkat(handle, cSocketName, 0);
    ::unlinkat(handle, cPasswordName, 0);
    // Only the directory this object made, also when its name was taken meanwhile.
    struct stat info;
    // lstat does not follow a link, so a link or another directory put at the name does not match
    // the recorded device and inode and is left alone.
    if (::lstat(directory.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
        ::rmdir(directory.c_str());
    }
    ::close(handle);
}

std::string ManagementDirectory::socketPath() const { return directory + "/" + cSocketName; }

std::string ManagementDirectory::passwordPath() const { return directory + "/" + cPasswordName; }

}  // namespace management
}  // namespace ostrel
