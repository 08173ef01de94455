// The tun device OpenVPN opened, read from the kernel's view of its process.
#include "host/TunnelDevice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "base/Utilities.h"

namespace {

// The address of an interface entry as text; "" for other families.
std::string addressOf(const sockaddr* address) {
    // The buffer is zero-filled so that an entry of another family, or a failed inet_ntop, yields
    // "".
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr) {
        return "";
    }
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

// The address text as inet_ntop writes it, so that "10.8.0.006"-like texts never match;
// "" when it is no address.
std::string canonical(const std::string& text) {
    // Round-trips the text through inet_pton and inet_ntop, the same writer addressOf uses, so
    // IPv6 "0:0::1" becomes "::1" and compares equal to the listed form.
    unsigned char bytes[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN] = {};
    if (text.find('\0') != std::string::npos) {
        return "";
    }
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        return ::inet_ntop(AF_INET, bytes, out, sizeof out) != nullptr ? out : "";
    }
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        return ::inet_ntop(AF_INET6, bytes, out, sizeof out) != nullptr ? out : "";
    }
    return "";
}

// The file's first 4 KiB (a descriptor's fdinfo is far shorter); "" when it cannot be read.
std::string readSmallFile(const std::string& path) {
    std::string text;
    int error = 0;
    // Only FileRead::Unreadable gives ""; any other outcome returns what was read.
    return readFileBounded(path, 4096, text, error) == FileRead::Unreadable ? "" : text;
}

}  // namespace

bool TunnelDevice::holds(const std::string& address) const {
    // The stored addresses come from addressOf, so both sides are in inet_ntop's form; an address
    // that does not parse never matches.
    const std::string wanted = canonical(address);
    return !wanted.empty() &&
           std::find(addresses.begin(), addresses.end(), wanted) != addresses.end();
}

std::string tunNameFromFdinfo(const std::string& fdinfo) {
    std::istringstream lines(fdinfo);
    for (std::string line; std::getline(lines, line);) {
        // Only the first line starting "iff:" counts: a bad value there gives "" rather than a
        // value from a later line.
        if (line.compare(0, 4, "iff:") != 0) {
            continue;
        }
        // Spaces and tabs after the key and at the line's end are trimmed, so "iff:\ttun0" gives
        // "tun0". The last non-blank cannot lie before begin, because begin itself is not a blank.
        const std::size_t begin = line.find_first_not_of(" \t", 4);
        if (begin == std::string::npos) {
            return "";
        }
        const std::string name = line.substr(begin, line.find_last_not_of(" \t") + 1 - begin);
        // An interface name as the kernel allows one.
        if (name.empty() || name.size() >= IF_NAMESIZE || name == "." || name == ".." ||
            name.find_first_of("/: \t\n") != std::string::npos) {
            return "";
        }
        return name;
    }
    return "";
}

bool findTunnelDevice(long long pid, TunnelDevice& device) {
    // Reset first, so a false answer leaves no name, index or addresses from an earlier call.
    device = TunnelDevice();
    if (pid <= 0) {
        return false;
    }
    const std::string process = "/proc/" + std::to_string(pid);
    struct stat owner {};
    // Only root's process can hold the daemon's OpenVPN; a reused pid of another user is not it.
    if (::stat(process.c_str(), &owner) != 0 || owner.st_uid != 0) {
        return false;
    }
    std::string name;
    // Only descriptors whose target is /dev/net/tun have their fdinfo read; the callback answers
    // true while no name has been found.
    const bool listed = forEachDescriptor(pid, [&](int fd, const std::string& target) {
        if (target == "/dev/net/tun") {
            name = tunNameFromFdinfo(readSmallFile(process + "/fdinfo/" + std::to_string(fd)));
        }
        return name.empty();
    });
    // A failed walk of the descriptors, or no tun descriptor with a usable iff: line, gives false.
    if (!listed || name.empty()) {
        return false;
    }
    // The name is looked up in the calling process's namespace; 0 means no interface of that name
    // exists there.
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        return false;
    }
    device.name = name;
    device.index = static_cast<int>(index);
    ifaddrs* list = nullptr;
    // A failure of getifaddrs leaves the device found but with no addresses, and the answer is
    // still true.
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            const std::string address = addressOf(entry->ifa_addr);
            if (name == entry->ifa_name && !address.empty()) {
                device.addresses.push_back(address);
            }
        }
        ::freeifaddrs(list);
    }
    return true;
}

std::string interfaceHolding(const std::string& address, const std::string& except) {
    const std::string wanted = canonical(address);
    if (wanted.empty()) {
        return "";
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return "";
    }
    std::string found;
    // The loop stops at the first interface other than `except` that carries the address; an
    // address held only by `except` gives "".
    for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        if (except != entry->ifa_name && addressOf(entry->ifa_addr) == wanted) {
            found = entry->ifa_name;
        }
    }
    ::freeifaddrs(list);
    return found;
}
