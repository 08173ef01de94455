/*
 * Identifies who is at the far end of a loopback TCP connection and who may use the daemon, using
 * the kernel's /proc text tables rather than anything the peer says. Lines of the tcp and tcp6
 * tables are parsed into SocketRow values whose endpoints share one 16-byte IPv6 form, so IPv4 and
 * IPv6 rows compare with ==. connectionPeerUid searches the tables for the peer's mirror row of an
 * accepted connection. loopbackListenerOf matches listening rows against the socket inodes in a
 * process's fd directory. mayUseDaemon and requestGroupSetting turn a uid and the settings file
 * into a group-membership decision, and liveProcessUid reads a process's status file.
 */
#include "PeerCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

const char* const kDefaultRequestGroup = "quillon";

namespace {

// An address in IPv6 form (IPv4 ones as ::ffff:a.b.c.d) and a port in host order.
struct Endpoint {
    // Bytes in network order; a mapped IPv4 address occupies the last four.
    unsigned char address[16] = {};
    uint16_t port = 0;
    bool operator==(const Endpoint& other) const {
        return port == other.port && std::memcmp(address, other.address, 16) == 0;
    }
};

// One socket of the kernel's TCP tables.
struct SocketRow {
    Endpoint local;
    Endpoint remote;
    // The hex state column; kListening marks a listener.
    unsigned state = 0;
    uid_t uid = 0;
    // Matched against the socket:[N] links in /proc/PID/fd; 0 when no process holds the socket.
    unsigned long inode = 0;
};

const unsigned kListening = 0x0A;

// Builds ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four IPv4 bytes as stored.
void mapIpv4(const void* ipv4, unsigned char* address) {
    std::memset(address, 0, 16);
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy(address + 12, ipv4, 4);
}

// "0100007F:1F90" (tcp) or four such words and a port (tcp6): the kernel prints each 32-bit
// word of the address as a native integer.
bool parseEndpoint(const std::string& text, Endpoint& endpoint) {
    const size_t colon = text.find(':');
    // Accepts only 8 or 32 address digits, a colon and exactly four port digits; "0100007F:1F90"
    // has its colon at 8 and length 13.
    if (colon == std::string::npos || (colon != 8 && colon != 32) || text.size() != colon + 5) {
        return false;
    }
    unsigned char bytes[16];
    for (size_t word = 0; word < colon / 8; ++word) {
        char* end = nullptr;
        const std::string digits = text.substr(word * 8, 8);
        // Copying the parsed word back in native order undoes the kernel's native-integer
        // printing: on a little-endian host 0100007F yields bytes 7F 00 00 01, that is 127.0.0.1.
        const uint32_t value = static_cast<uint32_t>(std::strtoul(digits.c_str(), &end, 16));
        // A non-hex character stops strtoul before the word's end and rejects the field.
        if (*end != '\0') {
            return false;
        }
        std::memcpy(bytes + word * 4, &value, 4);
    }
    if (colon == 8) {
        mapIpv4(bytes, endpoint.address);
    } else {
        std::memcpy(endpoint.address, bytes, 16);
    }
    char* end = nullptr;
    // 1F90 gives port 8080; trailing characters reject the endpoint.
    endpoint.port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, &end, 16));
    return *end == '\0';
}

std::string tablePath(const char* table) {
    // Evaluated once per process; thread-self reflects the calling thread's network namespace, and
    // self/net is the fallback where it does not exist.
    static const bool threadSelf = ::access("/proc/thread-self/net/", R_OK) == 0;
    return std::string(threadSelf ? "/proc/thread-self/net/" : "/proc/self/net/") + table;
}

// One line of a table: slot, local, remote, state, queues, timer, retransmits, uid, timeout,
// inode.
bool parseRow(const std::string& line, SocketRow& row) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0;
    // At least ten fields must be present, with the inode read straight into the row; later fields
    // are ignored.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> row.inode) ||
        !parseEndpoint(local, row.local) || !parseEndpoint(remote, row.remote)) {
        return false;
    }
    // "0A" parses to 10 and so equals kListening.
    row.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
    row.uid = static_cast<uid_t>(uid);
    return true;
}

// The file's text, read through a descriptor no program the daemon starts inherits; empty when
// it cannot be read.
std::string wholeFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[65536];
    // Stops at end of file or on a read error, returning whatever was read so far.
    for (ssize_t length; (length = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(length));
    }
    ::close(fd);
    return text;
}

// Calls `visit` for every socket of the calling thread's TCP tables, IPv4 then IPv6.
void forEachSocket(const std::function<void(const SocketRow&)>& visit) {
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream file(wholeFile(tablePath(table)));
        std::string line;
        // Discards the heading; an unreadable table is empty and visits nothing.
        std::getline(file, line);  // the heading
        SocketRow row;
        while (std::getline(file, line)) {
            if (parseRow(line, row)) {
                visit(row);
            }
        }
    }
}

// The endpoint as the kernel prints it in "tcp" (an IPv4 address) or "tcp6".
std::string kernelText(const Endpoint& endpoint, bool ipv4) {
    std::string text;
    // IPv4 prints only the last word, which holds the mapped address; IPv6 prints all four words,
    // as tcp6 does.
    for (size_t word = ipv4 ? 3 : 0; word < 4; ++word) {
        uint32_t value;
        std::memcpy(&value, endpoint.address + word * 4, 4);
        char hex[9];
        // Prints the native integer uppercase and zero-padded, the inverse of parseEndpoint, so
        // the text equals the kernel's byte for byte.
        std::snprintf(hex, sizeof hex, "%08X", value);
        text += hex;
    }
    char port[6];
    // Four uppercase hex digits: 8080 becomes 1F90.
    std::snprintf(port, sizeof port, "%04X", endpoint.port);
    return text + ":" + port;
}

bool isMappedIpv4(const Endpoint& endpoint) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(endpoint.address, prefix, sizeof prefix) == 0;
}

// Families other than AF_INET and AF_INET6 are refused, which makes connectionPeerUid return
// false.
bool endpointOf(const sockaddr_storage& address, Endpoint& endpoint) {
    if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        mapIpv4(&ipv4.sin_addr, endpoint.address);
        endpoint.port = ntohs(ipv4.sin_port);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(endpoint.address, &ipv6.sin6_addr, 16);
        endpoint.port = ntohs(ipv6.sin6_port);
        return true;
    }
    return false;
}

// Whether a listener bound to this address takes connections to 127.0.0.1.
bool takesLoopback(const Endpoint& local) {
    static const unsigned char loopback[4] = {127, 0, 0, 1}, any4[4] = {0, 0, 0, 0};
    Endpoint mappedLoopback, mappedAny, any6;
    mapIpv4(loopback, mappedLoopback.address);
    mapIpv4(any4, mappedAny.address);
    return std::memcmp(local.address, mappedLoopback.address, 16) == 0 ||
           std::memcmp(local.address, mappedAny.address, 16) == 0 ||
           std::memcmp(local.address, any6.address, 16) == 0;
}

// An unreadable fd directory (no such process, or no permission) gives an empty set.
std::set<unsigned long> socketInodesOf(int64_t pid) {
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* entries = ::opendir(dir.c_str());
    if (entries == nullptr) {
        return inodes;
    }
    static const char prefix[] = "socket:[";
    while (const dirent* entry = ::readdir(entries)) {
        char target[64] = {};
        // Reading at most 63 bytes keeps the zero terminator; non-socket links fail the prefix
        // test.
        const ssize_t length =
            ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length > 0 && std::strncmp(target, prefix, sizeof prefix - 1) == 0) {
            inodes.insert(std::strtoul(target + sizeof prefix - 1, nullptr, 10));
        }
    }
    ::closedir(entries);
    return inodes;
}

// A buffer for the reentrant user database readers, grown while they answer ERANGE.
template <class Lookup>
bool lookUp(std::vector<char>& buffer, Lookup&& lookup) {
    // Starts at 1 KiB and doubles on each ERANGE until the buffer passes 16 MiB; any other result
    // ends the loop, and only 0 counts as success.
    buffer.resize(1024);
    for (;;) {
        const int error = lookup(buffer.data(), buffer.size());
        if (error != ERANGE || buffer.size() > (1u << 24)) {
            return error == 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Up to 32 letters, digits, underscores, hyphens or dots; a space inside the name rejects it.
bool validGroupName(const std::string& name) {
    return !name.empty() && name.size() <= 32 &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '_' || c == '-' || c == '.';
           });
}

std::string trimmed(const std::string& text) {
    // Strips spaces, tabs and carriage returns at both ends so CRLF files parse; a blank line
    // becomes empty.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool connectionPeerUid(int fd, uid_t& uid) {
    sockaddr_storage own{}, peer{};
    socklen_t ownLength = sizeof own, peerLength = sizeof peer;
    Endpoint ownEnd, peerEnd;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        !endpointOf(own, ownEnd) || !endpointOf(peer, peerEnd)) {
        return false;
    }
    // A peer that has closed its end (or half of it) is no front end: nothing to look up. This
    // also spares the tables' reading for what a flood leaves queued.
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED) {
        return false;
    }
    // Only the line that starts with the pair is read: the tables hold every socket of the
    // namespace.
    for (const bool ipv4 : {true, false}) {
        // A mapped IPv4 peer is searched for in tcp and then tcp6; any other peer only in tcp6.
        if (ipv4 && !isMappedIpv4(peerEnd)) {
            continue;
        }
        const std::string table = wholeFile(tablePath(ipv4 ? "tcp" : "tcp6"));
        // The surrounding spaces anchor the pair to whole columns, so a longer address cannot
        // match by its tail.
        const std::string pair =
            " " + kernelText(peerEnd, ipv4) + " " + kernelText(ownEnd, ipv4) + " ";
        // A match that fails the checks below is skipped, and the search resumes one character
        // later.
        for (size_t at = table.find(pair); at != std::string::npos; at = table.find(pair, at + 1)) {
            const size_t start = table.rfind('\n', at) + 1;  // npos + 1 == 0
            SocketRow row;
            // A socket no process holds any more (closing, or a time-wait entry) has inode 0
            // and shows root as its owner: it proves nothing.
            if (parseRow(table.substr(start, table.find('\n', at) - start), row) &&
                row.inode != 0 && row.state != kListening && row.local == peerEnd &&
                row.remote == ownEnd) {
                uid = row.uid;
                return true;
            }
        }
    }
    return false;
}

// Any uid other than root needs a user-database entry, and the named group must exist.
bool mayUseDaemon(uid_t uid, const std::string& groupName) {
    if (uid == 0) {
        return true;
    }
    passwd user{};
    passwd* foundUser = nullptr;
    std::vector<char> userText;
    if (!lookUp(userText,
                [&](char* buffer, size_t size) {
                    return ::getpwuid_r(uid, &user, buffer, size, &foundUser);
                }) ||
        foundUser == nullptr) {
        return false;
    }
    struct group entry {};
    struct group* foundGroup = nullptr;
    std::vector<char> groupText;
    if (!lookUp(groupText,
                [&](char* buffer, size_t size) {
                    return ::getgrnam_r(groupName.c_str(), &entry, buffer, size, &foundGroup);
                }) ||
        foundGroup == nullptr) {
        return false;
    }
    if (user.pw_gid == entry.gr_gid) {
        return true;
    }
    std::vector<gid_t> groups(64);
    // When the array is too small, getgrouplist returns -1 and stores the needed count; the array
    // is then resized to twice that count (at least 2), and the lookup gives up after four
    // attempts.
    for (int tries = 0; tries < 4; ++tries) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return std::find(groups.begin(), groups.end(), entry.gr_gid) != groups.end();
        }
        groups.resize(static_cast<size_t>(std::max(count, 1)) * 2);
    }
    return false;
}

bool liveProcessUid(int64_t pid, uid_t& uid) {
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    std::istringstream status(wholeFile("/proc/" + std::to_string(pid) + "/status"));
    bool alive = false, found = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "State:") {
            std::string state;
            fields >> state;
            // Z (zombie) and X (dead) count as ended; any other state letter counts as alive.
            alive = state != "Z" && state != "X";
        } else if (name == "Uid:") {
            unsigned long real = 0, effective = 0;
            // Compares only the first two of the Uid: line's numbers, so a process whose effective
            // uid differs from its real uid is refused.
            found = static_cast<bool>(fields >> real >> effective) && real == effective;
            uid = static_cast<uid_t>(real);
        }
    }
    return alive && found;
}

bool loopbackListenerOf(int32_t port, int64_t pid) {
    if (port <= 0 || port > 0xFFFF || pid <= 0 || pid > INT_MAX) {
        return false;
    }
    std::set<unsigned long> listeners;
    forEachSocket([&](const SocketRow& row) {
        if (row.state == kListening && row.local.port == port && takesLoopback(row.local)) {
            listeners.insert(row.inode);
        }
    });
    if (listeners.empty()) {
        return false;
    }
    const std::set<unsigned long> held = socketInodesOf(pid);
    // Both sets are sorted; a second listener held by another process on the same port makes the
    // result false.
    return std::includes(held.begin(), held.end(), listeners.begin(), listeners.end());
}

std::string requestGroupSetting(const std::string& path, std::string& problem) {
    problem.clear();
    // O_NOFOLLOW refuses a symlink at the path, and O_NONBLOCK keeps the open from waiting on a
    // FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A missing file reports no problem; any other open error does.
        if (errno != ENOENT) {
            problem = "cannot read " + path + ": " + std::strerror(errno);
        }
        return kDefaultRequestGroup;
    }
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // The text stays empty, so the default group is returned.
        problem = path + " is ignored: not a regular file owned and only writable by root";
    } else {
        char buffer[4096];
        ssize_t length;
        // Reading stops once 64 KiB is held, which may overshoot by up to one 4 KiB block.
        while (text.size() < 65536 && (length = ::read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(length));
        }
    }
    ::close(fd);
    std::string group = kDefaultRequestGroup;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        if (line.compare(0, 6, "group=") != 0) {
            continue;
        }
        const std::string name = trimmed(line.substr(6));
        // An invalid name records the problem but keeps the group chosen so far: group=ops
        // followed by "group=bad name" yields ops.
        if (validGroupName(name)) {
            group = name;
        } else {
            problem = path + ": not a group name: " + name;
        }
    }
    return group;
}
