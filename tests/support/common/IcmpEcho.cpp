/*
 * Checks reachability by pinging from inside a network namespace. icmpEchoAnswered enters the
 * namespace for its whole run, sends echo requests on a raw ICMP socket, and reads replies until
 * one from the target carries its identifier. checksum() supplies the ICMP checksum for each
 * request.
 */
#include "IcmpEcho.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "NetNamespace.h"

namespace testsupport {

namespace {

// Sums big-endian 16-bit words, padding an odd last byte with a zero low byte, folds carries back
// into 16 bits and returns the complement in network order. For example, words 0x0800 and 0x1234
// sum to 0x1A34, which gives 0xE5CB.
uint16_t checksum(const unsigned char* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2 != 0) {
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return htons(static_cast<uint16_t>(~sum));
}

}  // namespace

bool icmpEchoAnswered(const NetNamespace& ns, const std::string& address, int attempts) {
    NetNamespace::Enter inside(ns);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        return false;
    }
    // The process id, cut to 16 bits, tags the requests so replies to other pings are ignored.
    const uint16_t id = static_cast<uint16_t>(::getpid());
    bool answered = false;
    for (int sequence = 1; sequence <= attempts && !answered; ++sequence) {
        // Eight header bytes plus eight zero payload bytes; the checksum is computed while its own
        // field is still zero.
        unsigned char packet[16] = {};
        icmphdr* request = reinterpret_cast<icmphdr*>(packet);
        request->type = ICMP_ECHO;
        request->un.echo.id = htons(id);
        request->un.echo.sequence = htons(static_cast<uint16_t>(sequence));
        request->checksum = checksum(packet, sizeof packet);
        if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&target),
                     sizeof target) < 0) {
            continue;
        }
        pollfd ready = {fd, POLLIN, 0};
        // Each packet that arrives restarts the one-second poll, so other traffic can lengthen the
        // wait for a request.
        while (!answered && ::poll(&ready, 1, 1000) > 0) {
            unsigned char reply[1500];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &size);
            // Raw ICMP sockets also deliver the IP header; ihl counts 32-bit words, so ihl 5 means
            // 20 bytes before the ICMP message.
            if (n < static_cast<ssize_t>(sizeof(iphdr))) {
                continue;
            }
            const size_t header = static_cast<size_t>(reinterpret_cast<iphdr*>(reply)->ihl) * 4;
            if (static_cast<size_t>(n) < header + sizeof(icmphdr)) {
                continue;
            }
            const icmphdr* echo = reinterpret_cast<const icmphdr*>(reply + header);
            // The sequence number is not compared, so a late reply to an earlier request also
            // counts.
            answered = from.sin_addr.s_addr == target.sin_addr.s_addr &&
                       echo->type == ICMP_ECHOREPLY && ntohs(echo->un.echo.id) == id;
        }
    }
    ::close(fd);
    return answered;
}

}  // namespace testsupport
