#pragma once

// Layer-internal: only the layer's own .cpp files include this header.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace bsdnet {

// An IPv4 default route as the kernel held it when a routing-socket delete removed it: the
// attributes a BSD message cannot carry, so that adding the same route back restores them.
struct DeletedDefaultRoute {
    std::uint64_t namespaceCookie = 0;  // the network namespace whose table held it
    in_addr gateway{};
    std::uint32_t interfaceIndex = 0;
    unsigned char protocol = 0;
    unsigned char scope = 0;
    unsigned flags = 0;  // the route flags the host sets (onlink)
    std::uint32_t metric = 0;
    std::optional<in_addr> preferredSource;
};

// Why the routing socket remembers: a kill switch deletes the host's default route and adds it
// back later, and BSD's message names only destination, gateway, interface and metric. Added
// back as a plain static route it would lose its protocol and source hint, and the host's network
// manager would take it for a foreign route and remove or fight it. So the attributes of a
// deleted default route are kept until the same route is added back.
//
// Process-wide and bounded (the oldest entry goes first); each function takes the memory's own
// lock for its run, may be called from any thread and blocks on nothing else.
class DefaultRouteMemory {
public:
    static constexpr std::size_t kCapacity = 16;

    // Keeps `route`, replacing an entry for the same namespace, gateway and interface.
    static void remember(const DeletedDefaultRoute& route);
    // The entry for a default route through `gateway` added in the namespace: on the interface
    // `interfaceIndex`, or, when it is 0 (an add that names no interface), on any interface,
    // the latest first.
    static std::optional<DeletedDefaultRoute> find(std::uint64_t namespaceCookie, in_addr gateway,
                                                   std::uint32_t interfaceIndex);
    // Drops the entry for the namespace, gateway and interface of `route`, if there is one.
    static void forget(const DeletedDefaultRoute& route);
};

}  // namespace bsdnet
