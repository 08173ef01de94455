/*
 * Converts a BSD socket address into this system's own layout, copying the port, address and, for
 * IPv6, flow and scope fields across; null input or any other family yields the zeroed AF_UNSPEC
 * result with length 0.
 */
#include "bsdnet/Address.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace bsdnet {

SystemAddress toSystemAddress(const sockaddr* address) {
    SystemAddress result;
    std::memset(&result, 0, sizeof result);
    result.storage.ss_family = AF_UNSPEC;
    if (address == nullptr) {
        return result;
    }
    // A trimmed address carries only its leading bytes; the rest read as zero.
    unsigned char full[sizeof(sockaddr_in6)] = {};
    // At most sa_len bytes are copied, capped at 28; a trimmed IPv4 address with sa_len 8 supplies
    // family, port and address, and its padding reads as zero.
    std::memcpy(full, address, std::min<std::size_t>(address->sa_len, sizeof full));

    if (address->sa_family == BSD_AF_INET) {
        sockaddr_in bsd;
        std::memcpy(&bsd, full, sizeof bsd);
        ::sockaddr_in native{};
        native.sin_family = AF_INET;
        native.sin_port = bsd.sin_port;
        native.sin_addr.s_addr = bsd.sin_addr.s_addr;
        std::memcpy(&result.storage, &native, sizeof native);
        result.length = sizeof native;
    } else if (address->sa_family == BSD_AF_INET6) {
        sockaddr_in6 bsd;
        std::memcpy(&bsd, full, sizeof bsd);
        ::sockaddr_in6 native{};
        native.sin6_family = AF_INET6;
        native.sin6_port = bsd.sin6_port;
        native.sin6_flowinfo = bsd.sin6_flowinfo;
        native.sin6_addr = bsd.sin6_addr;
        native.sin6_scope_id = bsd.sin6_scope_id;
        std::memcpy(&result.storage, &native, sizeof native);
        result.length = sizeof native;
    }
    return result;
}

}  // namespace bsdnet
