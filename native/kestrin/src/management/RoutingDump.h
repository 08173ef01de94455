#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace bsdnet {
struct sockaddr;
}

// One routing-table dump read through sysctl: size query, allocation, read. A table that changes
// meanwhile (the read finds it larger than the size asked, ENOMEM, or the system reports the
// read disturbed, EAGAIN) is read again from the size query, a bounded number of times; only
// another error, or a table that keeps changing through every attempt, leaves the dump unread.
// Any thread; blocks while the table is read; no lock.
class RoutingDump {
public:
    enum Outcome { Read, SizeQueryFailed, AllocationFailed, ReadFailed };

    // Reads the dump named by the six-level `mib`.
    explicit RoutingDump(const int (&mib)[6]);
    // A dump of a copy of the `size` bytes at `bytes` (Read), for walking a given buffer.
    RoutingDump(const char* bytes, std::size_t size);

    Outcome outcome() const { return result; }
    const char* data() const { return buffer.get(); }
    std::size_t size() const { return length; }

    // Calls `visit` with each message of the dump in order: its start and its `rtm_msglen`.
    // Stops at a message whose length is shorter than a header, is not a multiple of 4 (every
    // message is rounded so, which keeps the next header aligned) or runs past the dump.
    template <class Visit>
    void forEachMessage(Visit visit) const;

    // Points table[i] at the socket address for bit i of `addresses` (null when the bit is
    // clear), walking from `first`; each present address takes its `sa_len` rounded up to 4
    // bytes, a length of 0 taking 4. Unbounded: for a message the caller built itself.
    static void splitAddresses(int addresses, const bsdnet::sockaddr* first,
                               const bsdnet::sockaddr* table[8]);
    // As above within a message that ends at `end`: an address whose length byte, family byte
    // or `sa_len` bytes do not fit before `end` is left out (null), with every address after it.
    static void splitAddresses(int addresses, const bsdnet::sockaddr* first, const char* end,
                               const bsdnet::sockaddr* table[8]);

private:
    Outcome result;
    std::unique_ptr<char[]> buffer;
    std::size_t length;
};

template <class Visit>
void RoutingDump::forEachMessage(Visit visit) const {
    constexpr std::size_t kHeader = 92;  // rt_msghdr and rt_msghdr2 alike
    std::size_t offset = 0;
    while (offset + sizeof(unsigned short) <= length) {
        const char* message = buffer.get() + offset;
        unsigned short messageLength;
        std::memcpy(&messageLength, message, sizeof messageLength);
        if (messageLength < kHeader || messageLength % 4 != 0 || messageLength > length - offset) {
            return;
        }
        visit(message, messageLength);
        offset += messageLength;
    }
}
