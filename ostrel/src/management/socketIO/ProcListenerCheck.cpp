#include "management/socketIO/ProcListenerCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

namespace ostrel {
namespace management {

namespace {

const char* const kListenState = "0A";

// The kernel prints each 32-bit word of an address as a native integer in hexadecimal.
bool parseAddress(const std::string& hex, unsigned char* bytes, size_t size) {
    if (hex.size() != size * 2) {
        return false;
    }
    for (size_t word = 0; word < size / 4; ++word) {
        uint32_t value = static_cast<uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        std::memcpy(bytes + word * 4, &value, 4);
    }
    return true;
}

// Whether a listener on this address takes connections to 127.0.0.1.
bool reachesLoopback(const std::string& hex) {
    if (hex.size() == 8) {
        unsigned char bytes[4];
        parseAddress(hex, bytes, 4);
        const unsigned char loopback[4] = {127, 0, 0, 1}, any[4] = {0, 0, 0, 0};
        return std::memcmp(bytes, loopback, 4) == 0 || std::memcmp(bytes, any, 4) == 0;
    }
    unsigned char bytes[16];
    if (!parseAddress(hex, bytes, 16)) {
        return false;
    }
    const unsigned char any[16] = {};
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return std::memcmp(bytes, any, 16) == 0 || std::memcmp(bytes, mapped, 16) == 0;
}

// The whole file; empty when it cannot be read. Opened close-on-exec, so that a program another
// thread of the host starts meanwhile does not inherit it.
std::string readWhole(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Inodes of the listening sockets of one table that take connections to 127.0.0.1:port.
void collectListeners(const std::string& table, uint16_t port, std::set<unsigned long>& inodes) {
    std::istringstream file(readWhole(table));
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        const size_t colon = local.find(':');
        if (state != kListenState || colon == std::string::npos) {
            continue;
        }
        try {
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
                reachesLoopback(local.substr(0, colon))) {
                inodes.insert(inode);
            }
        } catch (const std::exception&) {
            // A line the kernel did not write this way: not a listener of ours.
        }
    }
}

std::set<unsigned long> socketsOf(int processId) {
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(processId) + "/fd";
    DIR* entries = ::opendir(dir.c_str());
    if (entries == nullptr) {
        return inodes;
    }
    const std::string prefix = "socket:[";
    while (dirent* entry = ::readdir(entries)) {
        char target[64];
        const ssize_t n =
            ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) {
            continue;
        }
        const std::string link(target, static_cast<size_t>(n));
        if (link.compare(0, prefix.size(), prefix) == 0) {
            inodes.insert(std::strtoul(link.c_str() + prefix.size(), nullptr, 10));
        }
    }
    ::closedir(entries);
    return inodes;
}

}  // namespace

bool ProcListenerCheck::listenerBelongsTo(uint16_t port, int processId) {
    if (processId <= 0) {
        return false;
    }
    // The calling thread's namespace: the one its connection was made in.
    std::string net = "/proc/thread-self/net/";
    if (::access(net.c_str(), R_OK) != 0) {
        net = "/proc/self/net/";
    }
    std::set<unsigned long> listeners;
    collectListeners(net + "tcp", port, listeners);
    collectListeners(net + "tcp6", port, listeners);
    if (listeners.empty()) {
        return false;
    }
    const std::set<unsigned long> owned = socketsOf(processId);
    for (unsigned long inode : listeners) {
        if (owned.count(inode) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace management
}  // namespace ostrel
