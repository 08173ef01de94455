#include "requests/PeerCheck.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Netlink.h"
#include "base/Utilities.h"

const char* const kDefaultRequestGroup = "quillon";

namespace {

// An address in IPv6 form (IPv4 ones as ::ffff:a.b.c.d) and a port in host order.
struct Endpoint {
    unsigned char address[16] = {};
    uint16_t port = 0;
    bool operator==(const Endpoint& other) const {
        return port == other.port && std::memcmp(address, other.address, 16) == 0;
    }
};

// One TCP socket as the kernel's socket diagnostics describe it.
struct KernelSocket {
    Endpoint local;
    Endpoint remote;
    unsigned state = 0;
    uid_t uid = 0;
    unsigned long inode = 0;  // 0: no process holds it (closing, time-wait, not yet accepted)
    bool v6Only = false;      // an IPv6 socket with IPV6_V6ONLY
};

void mapIpv4(const void* ipv4, unsigned char* address) {
    std::memset(address, 0, 16);
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy(address + 12, ipv4, 4);
}

bool isMappedIpv4(const Endpoint& endpoint) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(endpoint.address, prefix, sizeof prefix) == 0;
}

// The interface the kernel receives every loopback packet on; what its own lookups of a
// loopback connection's socket are given, so a socket bound to "lo" is found as well.
const uint32_t kLoopbackInterface = 1;

// The endpoint in the words of a socket-diagnostics message of `family`.
void putEndpoint(const Endpoint& endpoint, int family, __be32* address, __be16& port) {
    if (family == AF_INET) {
        std::memcpy(address, endpoint.address + 12, 4);
    } else {
        std::memcpy(address, endpoint.address, 16);
    }
    port = htons(endpoint.port);
}

Endpoint takeEndpoint(const __be32* address, __be16 port, int family) {
    Endpoint endpoint;
    if (family == AF_INET) {
        mapIpv4(address, endpoint.address);
    } else {
        std::memcpy(endpoint.address, address, 16);
    }
    endpoint.port = ntohs(port);
    return endpoint;
}

// Asks the TCP part of the kernel's socket diagnostics (NETLINK_SOCK_DIAG) in the calling
// thread's network namespace, as `ss` does: a dump (`dump`) or the one socket whose addresses
// and ports `request` names. Calls `visit` for each socket of the answer; false when the
// question could not be asked or the answer was cut short. No socket is not a failure.
bool askKernel(const inet_diag_req_v2& request, bool dump,
               const std::function<void(const KernelSocket&)>& visit) {
    netlink::Socket kernel(NETLINK_SOCK_DIAG);
    const int error = kernel.exchange(
        SOCK_DIAG_BY_FAMILY, dump ? NLM_F_DUMP : 0, netlink::bodyBytes(request),
        [&](const nlmsghdr& header) {
            if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return true;
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
            KernelSocket socket;
            socket.local =
                takeEndpoint(found->id.idiag_src, found->id.idiag_sport, found->idiag_family);
            socket.remote =
                takeEndpoint(found->id.idiag_dst, found->id.idiag_dport, found->idiag_family);
            socket.state = found->idiag_state;
            socket.uid = found->idiag_uid;
            socket.inode = found->idiag_inode;
            int attributesLength = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof *found));
            for (auto* attribute = reinterpret_cast<const rtattr*>(found + 1);
                 RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
                    socket.v6Only = *static_cast<const uint8_t*>(RTA_DATA(attribute)) != 0;
                }
            }
            visit(socket);
            // The one-socket question gets one answer and no end mark.
            return dump;
        });
    // The one-socket question answers "no such socket" with an error.
    return error == 0 || error == ENOENT;
}

// The socket whose own address is `local` and whose peer is `remote`, in the kernel's words:
// the TCP socket its packets from `remote` to `local` reach. False when there is none (or only a
// listener), or when the kernel could not be asked.
bool connectedSocket(const Endpoint& local, const Endpoint& remote, KernelSocket& found) {
    const bool ipv4 = isMappedIpv4(local) && isMappedIpv4(remote);
    inet_diag_req_v2 request{};
    request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    putEndpoint(local, request.sdiag_family, request.id.idiag_src, request.id.idiag_sport);
    putEndpoint(remote, request.sdiag_family, request.id.idiag_dst, request.id.idiag_dport);
    request.id.idiag_if = kLoopbackInterface;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool matched = false;
    const bool asked = askKernel(request, false, [&](const KernelSocket& socket) {
        // The lookup falls back to a listener on the port: that is no connection.
        if (socket.state != TCP_LISTEN && socket.local == local && socket.remote == remote) {
            found = socket;
            matched = true;
        }
    });
    return asked && matched;
}

// Every TCP socket listening on `port`, IPv4 and IPv6; false when the kernel could not be asked.
bool listenersOn(uint16_t port, std::vector<KernelSocket>& listeners) {
    for (const int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1U << TCP_LISTEN;
        request.id.idiag_sport = htons(port);  // the kernel's dump keeps only these
        request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        if (!askKernel(request, true, [&](const KernelSocket& socket) {
                if (socket.state == TCP_LISTEN && socket.local.port == port) {
                    listeners.push_back(socket);
                }
            })) {
            return false;
        }
    }
    return true;
}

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

// Whether a listener takes connections to 127.0.0.1: bound to it or to the IPv4 wildcard (in
// IPv4 or v4-mapped form), or an IPv6 socket on the IPv6 wildcard that is not IPv6-only.
bool takesLoopback(const KernelSocket& listener) {
    static const unsigned char loopback[4] = {127, 0, 0, 1}, any4[4] = {0, 0, 0, 0};
    Endpoint mappedLoopback, mappedAny, any6;
    mapIpv4(loopback, mappedLoopback.address);
    mapIpv4(any4, mappedAny.address);
    const unsigned char* address = listener.local.address;
    return std::memcmp(address, mappedLoopback.address, 16) == 0 ||
           std::memcmp(address, mappedAny.address, 16) == 0 ||
           (std::memcmp(address, any6.address, 16) == 0 && !listener.v6Only);
}

// The peer of the connected TCP socket `fd` as the kernel holds it; false when there is none or
// `fd` is not a connected TCP socket.
bool peerSocketOf(int fd, KernelSocket& peer) {
    sockaddr_storage own{}, far{};
    socklen_t ownLength = sizeof own, farLength = sizeof far;
    Endpoint ownEnd, farEnd;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &farLength) == 0 &&
           endpointOf(own, ownEnd) && endpointOf(far, farEnd) &&
           connectedSocket(farEnd, ownEnd, peer);
}

// The first 64 KiB of the file (a process's status gives the fields read here well before
// that, even with a long list of groups); empty when it cannot be read.
std::string fileStart(const std::string& path) {
    std::string text;
    int error = 0;
    return readFileBounded(path, 65536, text, error) == FileRead::Unreadable ? "" : text;
}

std::set<unsigned long> socketInodesOf(int64_t pid) {
    std::set<unsigned long> inodes;
    static const std::string prefix = "socket:[";
    forEachDescriptor(pid, [&inodes](int, const std::string& target) {
        long long inode = 0;
        if (target.compare(0, prefix.size(), prefix) == 0 && target.back() == ']' &&
            parseDecimal(
                std::string_view(target).substr(prefix.size(), target.size() - prefix.size() - 1),
                0, LLONG_MAX, inode)) {
            inodes.insert(static_cast<unsigned long>(inode));
        }
        return true;
    });
    return inodes;
}

// A buffer for the reentrant user database readers, grown while they answer ERANGE.
template <class Lookup>
bool lookUp(std::vector<char>& buffer, Lookup&& lookup) {
    buffer.resize(1024);
    for (;;) {
        const int error = lookup(buffer.data(), buffer.size());
        if (error != ERANGE || buffer.size() > (1u << 24)) {
            return error == 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool validGroupName(const std::string& name) {
    return !name.empty() && name.size() <= 32 &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '_' || c == '-' || c == '.';
           });
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool connectionPeerUid(int fd, uid_t& uid) {
    // A peer that has closed its end (or half of it) is no front end: nothing to look up.
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED) {
        return false;
    }
    KernelSocket peer;
    // A socket no process holds any more (closing, or a time-wait entry) has inode 0: it
    // proves nothing.
    if (!peerSocketOf(fd, peer) || peer.inode == 0) {
        return false;
    }
    uid = peer.uid;
    return true;
}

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
    std::istringstream status(fileStart("/proc/" + std::to_string(pid) + "/status"));
    bool alive = false, found = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "State:") {
            std::string state;
            fields >> state;
            alive = state != "Z" && state != "X";
        } else if (name == "Uid:") {
            unsigned long real = 0, effective = 0;
            found = static_cast<bool>(fields >> real >> effective) && real == effective;
            uid = static_cast<uid_t>(real);
        }
    }
    return alive && found;
}

bool loopbackListenerOf(int32_t port, int64_t pid) {
    return loopbackListenersOf(port, pid) == PortListeners::OnlyProcess;
}

PortListeners loopbackListenersOf(int32_t port, int64_t pid) {
    if (port <= 0 || port > 0xFFFF || pid <= 0 || pid > INT_MAX) {
        return PortListeners::Other;
    }
    std::vector<KernelSocket> listeners;
    if (!listenersOn(static_cast<uint16_t>(port), listeners)) {
        return PortListeners::Other;
    }
    std::set<unsigned long> serving;
    for (const KernelSocket& listener : listeners) {
        if (takesLoopback(listener)) {
            serving.insert(listener.inode);
        }
    }
    if (serving.empty()) {
        return PortListeners::None;
    }
    const std::set<unsigned long> held = socketInodesOf(pid);
    return std::includes(held.begin(), held.end(), serving.begin(), serving.end())
               ? PortListeners::OnlyProcess
               : PortListeners::Other;
}

PeerProcess connectionPeerHeldBy(int fd, int64_t pid, std::chrono::milliseconds acceptWait) {
    if (pid <= 0 || pid > INT_MAX) {
        return PeerProcess::Other;
    }
    const auto deadline = std::chrono::steady_clock::now() + acceptWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        KernelSocket peer;
        if (!peerSocketOf(fd, peer)) {
            return PeerProcess::Gone;
        }
        if (peer.inode != 0) {
            return socketInodesOf(pid).count(peer.inode) != 0 ? PeerProcess::Expected
                                                              : PeerProcess::Other;
        }
        // Still in the listener's queue: whoever accepts it is the peer.
        if (std::chrono::steady_clock::now() >= deadline) {
            return PeerProcess::NotAccepted;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::string requestGroupSetting(const std::string& path, std::string& problem) {
    problem.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) {
            problem = "cannot read " + path + ": " + std::strerror(errno);
        }
        return kDefaultRequestGroup;
    }
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = path + " is ignored: not a regular file owned and only writable by root";
    } else {
        // Only the first 64 KiB count; a read that fails keeps what came before it.
        int error = 0;
        readBounded(fd, 65536, text, error);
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
        if (validGroupName(name)) {
            group = name;
        } else {
            problem = path + ": not a group name: " + name;
        }
    }
    return group;
}
