#include "management/RoutingDump.h"

#include <new>

#include "bsdnet/Sysctl.h"

RoutingDump::RoutingDump(const int (&mib)[6]) : result(SizeQueryFailed), length(0) {
    std::size_t needed = 0;
    if (bsdnet::sysctl(mib, 6, nullptr, &needed, nullptr, 0) < 0) {
        return;
    }
    buffer.reset(new (std::nothrow) char[needed == 0 ? 1 : needed]);
    if (!buffer) {
        result = AllocationFailed;
        return;
    }
    if (bsdnet::sysctl(mib, 6, buffer.get(), &needed, nullptr, 0) < 0) {
        result = ReadFailed;
        return;
    }
    length = needed;
    result = Read;
}

void RoutingDump::splitAddresses(int addresses, const bsdnet::sockaddr* first,
                                 const bsdnet::sockaddr* table[8]) {
    const char* position = reinterpret_cast<const char*>(first);
    for (int i = 0; i < bsdnet::RTAX_MAX; ++i) {
        if (addresses & (1 << i)) {
            const bsdnet::sockaddr* address = reinterpret_cast<const bsdnet::sockaddr*>(position);
            table[i] = address;
            const std::size_t length = address->sa_len;
            position += length == 0 ? 4 : (length + 3) & ~std::size_t(3);
        } else {
            table[i] = nullptr;
        }
    }
}
