#include "management/RoutingDump.h"

#include <cerrno>
#include <new>

#include "bsdnet/Sysctl.h"

namespace {

// How often the sequence is run before a table that keeps changing counts as unreadable.
constexpr int kReadAttempts = 10;

// The table changed while it was read: it grew past the size just asked (ENOMEM), or kept
// changing during the read (EAGAIN). Asking again gives a consistent dump.
bool tableChanged(int error) { return error == ENOMEM || error == EAGAIN; }

}  // namespace

RoutingDump::RoutingDump(const int (&mib)[6]) : result(SizeQueryFailed), length(0) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const bool last = attempt + 1 == kReadAttempts;
        std::size_t needed = 0;
        if (bsdnet::sysctl(mib, 6, nullptr, &needed, nullptr, 0) < 0) {
            if (tableChanged(errno) && !last) continue;
            result = SizeQueryFailed;
            return;
        }
        // After a change was seen, room for the table to grow further while it is read.
        needed += needed / 4 * static_cast<std::size_t>(attempt);
        buffer.reset(new (std::nothrow) char[needed == 0 ? 1 : needed]);
        if (!buffer) {
            result = AllocationFailed;
            return;
        }
        if (bsdnet::sysctl(mib, 6, buffer.get(), &needed, nullptr, 0) < 0) {
            buffer.reset();
            if (tableChanged(errno) && !last) continue;
            result = ReadFailed;
            return;
        }
        length = needed;
        result = Read;
        return;
    }
}

RoutingDump::RoutingDump(const char* bytes, std::size_t size)
    : result(Read), buffer(new char[size == 0 ? 1 : size]), length(size) {
    if (size != 0) {
        std::memcpy(buffer.get(), bytes, size);
    }
}

void RoutingDump::splitAddresses(int addresses, const bsdnet::sockaddr* first,
                                 const bsdnet::sockaddr* table[8]) {
    splitAddresses(addresses, first, nullptr, table);
}

void RoutingDump::splitAddresses(int addresses, const bsdnet::sockaddr* first, const char* end,
                                 const bsdnet::sockaddr* table[8]) {
    const char* position = reinterpret_cast<const char*>(first);
    bool fits = true;
    for (int i = 0; i < bsdnet::RTAX_MAX; ++i) {
        table[i] = nullptr;
        if (!(addresses & (1 << i)) || !fits) {
            continue;
        }
        // The length byte and the family byte are read whatever the length says.
        if (end != nullptr && (position > end || end - position < 2)) {
            fits = false;
            continue;
        }
        const bsdnet::sockaddr* address = reinterpret_cast<const bsdnet::sockaddr*>(position);
        const std::size_t size = address->sa_len;
        if (end != nullptr && static_cast<std::size_t>(end - position) < size) {
            fits = false;
            continue;
        }
        table[i] = address;
        position += size == 0 ? 4 : (size + 3) & ~std::size_t(3);
    }
}
