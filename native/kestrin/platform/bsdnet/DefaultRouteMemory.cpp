#include "bsdnet/DefaultRouteMemory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DurableFile.h"

namespace bsdnet {

namespace {

using Entries = std::deque<DeletedDefaultRoute>;  // oldest first

// The file's first line names its layout; its last line counts the entries, so that a file cut
// short at a line's end is not taken for a shorter memory.
constexpr std::string_view kFirstLine = "kestrin deleted default routes 1";
constexpr std::string_view kLastLine = "end ";
// Far more than kCapacity entries take; a larger file is not this memory's.
constexpr off_t kLargestFile = 64 * 1024;

// Serialises the memory's users in this process; guards `processEntries`.
std::mutex memoryMutex;
// The entries when the directory cannot be used.
Entries processEntries;

bool sameRoute(const DeletedDefaultRoute& a, const DeletedDefaultRoute& b) {
    return a.namespaceCookie == b.namespaceCookie && a.gateway.s_addr == b.gateway.s_addr &&
           a.interfaceIndex == b.interfaceIndex;
}

// True when the entry for `route`'s namespace, gateway and interface was there.
bool eraseSame(Entries& entries, const DeletedDefaultRoute& route) {
    const auto kept = std::remove_if(
        entries.begin(), entries.end(),
        [&route](const DeletedDefaultRoute& entry) { return sameRoute(entry, route); });
    const bool found = kept != entries.end();
    entries.erase(kept, entries.end());
    return found;
}

std::string lockPath() { return std::string(DefaultRouteMemory::kMemoryFile) + ".lock"; }

enum class Directory {
    Usable,
    ProcessOnly,  // not this process's to use (not privileged enough) or not there to be read
    Failed,       // errno tells why
};

// The directory may hold the memory only when no one but this user can change what is in it.
Directory usableDirectory(bool create) {
    const bool privileged = ::geteuid() == 0;
    if (create && ::mkdir(DefaultRouteMemory::kMemoryDirectory, 0755) != 0 && errno != EEXIST) {
        return !privileged && (errno == EACCES || errno == EPERM) ? Directory::ProcessOnly
                                                                  : Directory::Failed;
    }
    struct stat info;
    if (::lstat(DefaultRouteMemory::kMemoryDirectory, &info) != 0) {
        return errno == ENOENT && !create ? Directory::ProcessOnly : Directory::Failed;
    }
    if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return Directory::Usable;
    }
    if (!privileged) return Directory::ProcessOnly;
    errno = S_ISDIR(info.st_mode) ? EPERM : ENOTDIR;
    return Directory::Failed;
}

template <class Number>
bool readNumber(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool readAddress(std::string_view text, in_addr& address) {
    return text.size() < INET_ADDRSTRLEN &&
           ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string_view::npos;
         start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// One entry line: cookie, gateway, interface index, protocol, scope, flags, metric, preferred
// source ("-" for none), separated by single spaces.
bool readEntry(std::string_view line, DeletedDefaultRoute& route) {
    const std::vector<std::string_view> fields = split(line, ' ');
    unsigned protocol = 0;
    unsigned scope = 0;
    if (fields.size() != 8 || !readNumber(fields[0], route.namespaceCookie) ||
        !readAddress(fields[1], route.gateway) || !readNumber(fields[2], route.interfaceIndex) ||
        !readNumber(fields[3], protocol) || !readNumber(fields[4], scope) ||
        !readNumber(fields[5], route.flags) || !readNumber(fields[6], route.metric)) {
        return false;
    }
    if (protocol > std::numeric_limits<unsigned char>::max() ||
        scope > std::numeric_limits<unsigned char>::max() || (route.flags & ~RTNH_F_ONLINK) != 0) {
        return false;
    }
    route.protocol = static_cast<unsigned char>(protocol);
    route.scope = static_cast<unsigned char>(scope);
    if (fields[7] != "-") {
        in_addr source;
        if (!readAddress(fields[7], source)) return false;
        route.preferredSource = source;
    }
    return true;
}

// The entries of a file's text; none unless the whole text is well-formed.
Entries parse(std::string_view text) {
    if (text.empty() || text.back() != '\n') return {};
    const std::vector<std::string_view> lines = split(text.substr(0, text.size() - 1), '\n');
    std::size_t count = 0;
    if (lines.size() < 2 || lines.front() != kFirstLine ||
        lines.back().substr(0, kLastLine.size()) != kLastLine ||
        !readNumber(lines.back().substr(kLastLine.size()), count) || count != lines.size() - 2 ||
        count > DefaultRouteMemory::kCapacity) {
        return {};
    }
    Entries entries;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        DeletedDefaultRoute route;
        if (!readEntry(lines[i], route)) return {};
        entries.push_back(route);
    }
    return entries;
}

std::string addressText(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string format(const Entries& entries) {
    std::string text = std::string(kFirstLine) + "\n";
    for (const DeletedDefaultRoute& route : entries) {
        text += std::to_string(route.namespaceCookie) + " " + addressText(route.gateway) + " " +
                std::to_string(route.interfaceIndex) + " " + std::to_string(route.protocol) + " " +
                std::to_string(route.scope) + " " + std::to_string(route.flags) + " " +
                std::to_string(route.metric) + " " +
                (route.preferredSource ? addressText(*route.preferredSource) : "-") + "\n";
    }
    return text + std::string(kLastLine) + std::to_string(entries.size()) + "\n";
}

// The file's entries; none when it is missing, not this user's private regular file, too
// large, unreadable or not well-formed.
Entries readFile() {
    const int fd = ::open(DefaultRouteMemory::kMemoryFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
              (info.st_mode & (S_IRWXG | S_IRWXO)) == 0 && info.st_size <= kLargestFile;
    if (ok) {
        text.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR) continue;
            ok = got > 0;
            if (ok) done += static_cast<std::size_t>(got);
        }
    }
    ::close(fd);
    return ok ? parse(text) : Entries();
}

// Replaces the file whole with `entries` (removes it when there are none); on failure the old
// file stays, no new file is left and errno tells why. The exclusive lock is held.
bool writeFile(const Entries& entries) {
    // Under the exclusive lock: a new file beside it is a leftover of a writer that was ended.
    durable::removeLeftovers(DefaultRouteMemory::kMemoryFile);
    std::string reason;
    const int error = entries.empty()
                          ? durable::removeFile(DefaultRouteMemory::kMemoryFile, reason)
                          : durable::replaceFile(DefaultRouteMemory::kMemoryFile, format(entries),
                                                 {S_IRUSR | S_IWUSR}, reason);
    errno = error;
    return error == 0;
}

// The memory opened for one operation: the file's entries under its lock (exclusive to change
// them), or this process's entries when the directory cannot be used by this process (not
// privileged enough). Holds this process's lock for its life.
class OpenMemory {
public:
    OpenMemory(bool exclusive, bool createDirectory) : guard(memoryMutex) {
        switch (usableDirectory(createDirectory)) {
            case Directory::Usable:
                break;
            case Directory::ProcessOnly:
                return;
            case Directory::Failed:
                error = errno;
                return;
        }
        const int fd = ::open(lockPath().c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                              S_IRUSR | S_IWUSR);
        if (fd < 0) {
            error = errno;
            return;
        }
        int result;
        do {
            result = ::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            error = errno;
            ::close(fd);
            return;
        }
        lockFd = fd;
        fileEntries = readFile();
    }
    ~OpenMemory() {
        if (lockFd >= 0) ::close(lockFd);  // closing the only descriptor drops the flock
    }
    OpenMemory(const OpenMemory&) = delete;
    OpenMemory& operator=(const OpenMemory&) = delete;

    // False, with errno set, when the file should hold the memory but cannot be used.
    bool usable() const {
        errno = error;
        return error == 0;
    }
    Entries& entries() { return lockFd >= 0 ? fileEntries : processEntries; }
    // Keeps what entries() holds now; false, with errno set, when the file cannot be written.
    bool save() { return lockFd < 0 || writeFile(fileEntries); }

private:
    std::lock_guard<std::mutex> guard;
    int lockFd = -1;
    int error = 0;
    Entries fileEntries;
};

}  // namespace

bool DefaultRouteMemory::remember(const DeletedDefaultRoute& route) {
    OpenMemory memory(true, true);
    if (!memory.usable()) return false;
    Entries& entries = memory.entries();
    eraseSame(entries, route);
    while (entries.size() >= kCapacity) {
        entries.pop_front();
    }
    entries.push_back(route);
    return memory.save();
}

std::optional<DeletedDefaultRoute> DefaultRouteMemory::find(std::uint64_t namespaceCookie,
                                                            in_addr gateway,
                                                            std::uint32_t interfaceIndex) {
    OpenMemory memory(false, false);
    const Entries& entries = memory.entries();
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->namespaceCookie == namespaceCookie && entry->gateway.s_addr == gateway.s_addr &&
            (interfaceIndex == 0 || entry->interfaceIndex == interfaceIndex)) {
            return *entry;
        }
    }
    return std::nullopt;
}

bool DefaultRouteMemory::forget(const DeletedDefaultRoute& route) {
    OpenMemory memory(true, false);
    if (!memory.usable()) return false;
    return !eraseSame(memory.entries(), route) || memory.save();
}

}  // namespace bsdnet
