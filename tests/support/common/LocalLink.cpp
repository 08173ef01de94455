/*
 * Puts test traffic on a link from inside chosen namespaces. advertiseRouters sends hand-built
 * IPv6 router advertisements through a packet socket, one per router number, each from that
 * number's link-local address to all nodes. LeakCounter opens a UDP receiver in one namespace and
 * a sender in another; its thread sends a datagram every millisecond and drains whatever arrives.
 * stop() ends the thread and waits for stragglers; caught() and caughtSeconds() call it first, so
 * their numbers are final.
 */
#include "LocalLink.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "NetNamespace.h"

namespace testsupport {

namespace {

// The receiver's UDP port, the well-known discard port.
const unsigned short kLeakPort = 9;

std::runtime_error failure(const std::string& what) {
    // errno is read here, so callers build the error before any other call changes it.
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The ICMPv6 checksum over the pseudo header and the message.
uint16_t icmp6Checksum(const unsigned char* source, const unsigned char* destination,
                       const std::vector<unsigned char>& message) {
    // Pseudo header: source, destination, 32-bit big-endian length, three zero bytes and next
    // header 58, then the message with its checksum field still zero.
    std::vector<unsigned char> data(source, source + 16);
    data.insert(data.end(), destination, destination + 16);
    const uint32_t length = htonl(static_cast<uint32_t>(message.size()));
    data.insert(data.end(), reinterpret_cast<const unsigned char*>(&length),
                reinterpret_cast<const unsigned char*>(&length) + 4);
    data.insert(data.end(), {0, 0, 0, 58});
    data.insert(data.end(), message.begin(), message.end());
    uint32_t sum = 0;
    // Sum of big-endian 16-bit words; an odd last byte counts as a high byte with a zero low byte.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (data.size() % 2 != 0) {
        sum += static_cast<uint32_t>(data.back() << 8);
    }
    // Carries fold back in: 0x2fffe becomes 0xfffe + 2 = 0x10000, then 0x0001; the complement is
    // returned.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

}  // namespace

std::string routerAddress(int router) {
    char text[32];
    // Example: router 10 gives fe80::aa:a; the mask keeps the number in one 16-bit group.
    std::snprintf(text, sizeof text, "fe80::aa:%x", router & 0xffff);
    return text;
}

void advertiseRouters(const NetNamespace& ns, const std::string& device, int first, int count,
                      int lifetime) {
    // The socket is created inside ns and stays in that namespace once the Enter scope ends.
    const NetNamespace::Enter inside(ns);
    // SOCK_DGRAM: the kernel adds the Ethernet header from sll_addr, so each packet below starts
    // at the IPv6 header.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IPV6));
    if (fd < 0) {
        throw failure("packet socket");
    }
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IPV6);
    link.sll_ifindex = static_cast<int>(::if_nametoindex(device.c_str()));
    link.sll_halen = 6;
    const unsigned char allNodes[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // ff02::1's multicast MAC: 33:33 followed by the address's last four bytes.
    const unsigned char allNodesMac[6] = {0x33, 0x33, 0, 0, 0, 1};
    std::memcpy(link.sll_addr, allNodesMac, 6);
    // Example: first 1, count 3 sends from fe80::aa:1, fe80::aa:2 and fe80::aa:3.
    for (int router = first; router < first + count; ++router) {
        in6_addr source{};
        ::inet_pton(AF_INET6, routerAddress(router).c_str(), &source);
        // Router advertisement: type 134, hop limit 64, lifetime, reachable and retransmit
        // times 0; no link-layer address option: the host asks for the router's (the frame
        // leaves from the device's own address, which answers where the router's address is
        // the device's).
        std::vector<unsigned char> message = {134,
                                              0,
                                              0,
                                              0,
                                              64,
                                              0,
                                              static_cast<unsigned char>((lifetime >> 8) & 255),
                                              static_cast<unsigned char>(lifetime & 255),
                                              0,
                                              0,
                                              0,
                                              0,
                                              0,
                                              0,
                                              0,
                                              0};
        // Computed while bytes 2 and 3 are zero, then written into them big-endian.
        const uint16_t sum = icmp6Checksum(source.s6_addr, allNodes, message);
        message[2] = static_cast<unsigned char>(sum >> 8);
        message[3] = static_cast<unsigned char>(sum & 255);
        // IPv6 header: version 6, zero traffic class and flow label, payload length, next header
        // 58 and hop limit 255, which hosts require of router advertisements.
        std::vector<unsigned char> packet = {0x60,
                                             0,
                                             0,
                                             0,
                                             static_cast<unsigned char>(message.size() >> 8),
                                             static_cast<unsigned char>(message.size() & 255),
                                             58,
                                             255};
        packet.insert(packet.end(), source.s6_addr, source.s6_addr + 16);
        packet.insert(packet.end(), allNodes, allNodes + 16);
        packet.insert(packet.end(), message.begin(), message.end());
        if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&link),
                     sizeof link) < 0) {
            // Built before close so the message carries sendto's errno.
            const std::runtime_error error = failure("router advertisement on " + device);
            ::close(fd);
            throw error;
        }
    }
    ::close(fd);
}

LeakCounter::LeakCounter(const NetNamespace& from, const NetNamespace& to,
                         const std::string& address) {
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(kLeakPort);
    // Text that is not IPv6 is rejected before any socket opens.
    if (::inet_pton(AF_INET6, address.c_str(), &target.sin6_addr) != 1) {
        throw std::runtime_error("not an IPv6 address: " + address);
    }
    {
        const NetNamespace::Enter inside(to);
        receiver = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // A 4 MiB receive buffer, so datagrams arriving between drains have room.
        const int size = 4 << 20;
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (receiver < 0 ||
            ::bind(receiver, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            throw failure("leak receiver on " + address);
        }
    }
    {
        const NetNamespace::Enter inside(from);
        // The sender stays unbound and takes its source from the routes of from.
        sender = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (sender < 0) {
            throw failure("leak sender");
        }
    }
    std::memcpy(&destination, &target, sizeof target);
    // The thread starts last, once both sockets and destination are ready.
    thread = std::thread(&LeakCounter::run, this);
}

LeakCounter::~LeakCounter() {
    stop();
    for (const int fd : {sender, receiver}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void LeakCounter::run() {
    const char datagram[] = "leak";
    auto next = std::chrono::steady_clock::now();
    // One datagram per millisecond on an absolute schedule: sleep_until on next keeps a late round
    // from shifting later ones; drain(0) takes only what has already arrived.
    while (!stopping.load()) {
        if (::sendto(sender, datagram, sizeof datagram, 0,
                     reinterpret_cast<const sockaddr*>(&destination), sizeof destination) > 0) {
            ++sentCount;
        }
        drain(0);
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
}

void LeakCounter::drain(int timeoutMs) {
    char buffer[64];
    for (;;) {
        pollfd watched = {receiver, POLLIN, 0};
        // Returns once timeoutMs passes with nothing new, or when poll fails.
        if (::poll(&watched, 1, timeoutMs) <= 0) {
            return;
        }
        // The socket is non-blocking, so recv reads until the queue is empty and poll then waits
        // again.
        while (::recv(receiver, buffer, sizeof buffer, 0) > 0) {
            lastCaught = std::chrono::steady_clock::now();
            if (caughtCount++ == 0) {
                firstCaught = lastCaught;
            }
        }
    }
}

void LeakCounter::stop() {
    // Only the first call joins and drains; later calls return at once.
    if (thread.joinable()) {
        stopping.store(true);
        thread.join();
        // What is still on its way (a packet queued while its next hop was resolved).
        drain(500);
    }
}

// Stops the counter first, so the count is final and sending does not resume.
std::size_t LeakCounter::caught() {
    stop();
    return caughtCount;
}

double LeakCounter::caughtSeconds() {
    stop();
    // Seconds from first to last arrival: arrivals at 0.10 s and 0.35 s give 0.25; fewer than two
    // give 0.
    return caughtCount < 2 ? 0 : std::chrono::duration<double>(lastCaught - firstCaught).count();
}

}  // namespace testsupport
