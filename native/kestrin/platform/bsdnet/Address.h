#pragma once

#include <sys/socket.h>

#include "bsdnet/Route.h"

namespace bsdnet {

// A socket address in this system's own layout, for its resolver and socket calls.
struct SystemAddress {
    ::sockaddr_storage storage;
    socklen_t length;  // 0 when the BSD address had no family this system knows

    const ::sockaddr* get() const { return reinterpret_cast<const ::sockaddr*>(&storage); }
};

// Converts an IPv4 or IPv6 BSD socket address (its `sa_len` bytes, fewer when trimmed) into
// this system's layout; any other family gives family AF_UNSPEC and length 0.
// Pure function, any thread.
SystemAddress toSystemAddress(const sockaddr* address);

}  // namespace bsdnet
