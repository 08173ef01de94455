#pragma once

#include "bsdnet/Route.h"

// The message every route add, change and delete writes to the routing socket: the header and
// the destination, gateway and netmask, 140 bytes with no padding.
struct static_route {
    bsdnet::rt_msghdr header;
    bsdnet::sockaddr_in dst;
    bsdnet::sockaddr_in gateway;
    bsdnet::sockaddr_in netmask;
};

static_assert(sizeof(static_route) == 140, "the routing message is 140 bytes");
