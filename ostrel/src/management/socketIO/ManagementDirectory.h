#pragma once

#include <sys/types.h>

#include <string>

namespace ostrel {
namespace management {

// A fresh directory of mode 0700 (mkdtemp) inside a base directory, for the unix socket of
// OpenVPN's management interface and the file of its password: only its owner, the user the
// engine runs as, can enter it, so no other user can reach the socket or read the password.
// A directory swapped in by someone who can write to the base directory does not let a
// connection reach another process: the client checks the socket's peer (SO_PEERCRED).
//
// The destructor removes the socket, the password file and the directory, through a
// descriptor of the directory it made, so nothing outside it is ever removed. Any thread.
class ManagementDirectory {
public:
    // A relative `base` is taken from the current directory: the paths are always absolute.
    // Throws std::system_error when the directory cannot be made, std::invalid_argument when
    // the socket's path would not fit a unix socket address.
    explicit ManagementDirectory(const std::string& base);
    ~ManagementDirectory();
    ManagementDirectory(const ManagementDirectory&) = delete;
    ManagementDirectory& operator=(const ManagementDirectory&) = delete;

    const std::string& path() const { return directory; }
    std::string socketPath() const;
    std::string passwordPath() const;

    // The longest path a unix socket address holds.
    static size_t maxSocketPath();

private:
    std::string directory;
    int handle;
    dev_t device;
    ino_t inode;
};

}  // namespace management
}  // namespace ostrel
