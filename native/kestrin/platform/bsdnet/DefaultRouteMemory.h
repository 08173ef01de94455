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
// deleted default route are kept until the same route is added back, also by another process
// (a daemon restarted after a crash puts back what its earlier run removed).
//
// The entries live in kMemoryFile, on the run-time file system, so that a reboot, which clears
// the routes, clears them too. The file is private (0600) in a directory owned by this user and
// writable by no one else; it is replaced whole and durably (durable::replaceFile) under an
// exclusive `flock` on kMemoryFile + ".lock", and read under a shared one. A file that is
// missing, not private or does not read whole and well-formed holds nothing. When this process
// may not use the directory (not privileged enough), the entries are kept in this process only;
// a privileged process for which the directory or its files cannot be used or written (a full or
// read-only file system, a directory someone else owns) is told so. The namespace is named by its
// cookie, which the kernel never gives to another namespace while the system runs.
//
// Bounded (the oldest entry goes first); may be called from any thread of any process; blocks on
// the file lock and the disk.
class DefaultRouteMemory {
public:
    static constexpr std::size_t kCapacity = 64;
    static constexpr const char* kMemoryDirectory = "/var/run/kestrin";
    static constexpr const char* kMemoryFile = "/var/run/kestrin/deleted-default-routes";

    // Keeps `route`, replacing an entry for the same namespace, gateway and interface; false, with
    // errno set, when it cannot be kept (the file then holds what it held).
    static bool remember(const DeletedDefaultRoute& route);
    // The entry for a default route through `gateway` added in the namespace: on the interface
    // `interfaceIndex`, or, when it is 0 (an add that names no interface), on any interface,
    // the latest first.
    static std::optional<DeletedDefaultRoute> find(std::uint64_t namespaceCookie, in_addr gateway,
                                                   std::uint32_t interfaceIndex);
    // Drops the entry for the namespace, gateway and interface of `route`, if there is one;
    // false, with errno set, when the file cannot be rewritten (it then still holds the entry).
    static bool forget(const DeletedDefaultRoute& route);
};

}  // namespace bsdnet
