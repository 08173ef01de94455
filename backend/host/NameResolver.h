#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/SocketMark.h"

// The daemon's own look-ups of the VPN servers' names, made as the host's resolver makes them
// (/etc/hosts and /etc/resolv.conf read afresh for each look-up: their search domains, options,
// servers; UDP, and TCP for an answer too long for UDP) on sockets marked kKillSwitchMark, so
// that they pass while the kill switch holds. A socket that cannot be marked is not used. Any
// thread; each look-up runs on its caller's thread and blocks it for at most the resolver's
// time-outs (those /etc/resolv.conf gives, else 5 s and 2 attempts, as the C library's).
class NameResolver {
public:
    NameResolver();
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;

    // The addresses of `name` in `family` (AF_INET, AF_INET6, or AF_UNSPEC for both), in the
    // order the resolver sorts them, each once, as text; empty when it has none, the look-up
    // failed, or it was cancelled. The look-up belongs to `owner` (a number that only grows, the
    // handler's session) and ends at once when cancelBefore passes it. Takes `mutex` briefly.
    std::vector<std::string> resolve(const std::string& name, int family, std::uint64_t owner);
    // Every look-up of an owner before `owner`, under way or started later, ends at once with
    // nothing. Takes `mutex` briefly; never blocks otherwise.
    void cancelBefore(std::uint64_t owner);

private:
    struct Lookup;
    // Registers `lookup`; false when its owner is cancelled already.
    bool enter(Lookup* lookup);
    void leave(Lookup* lookup);

    std::mutex mutex;
    std::uint64_t cancelledBefore = 0;  // mutex
    std::set<Lookup*> running;          // mutex
};

// The hosts file's and resolver's name `name` with OpenVPN's random label in front, as its
// `remote-random-hostname` asks for: twelve hexadecimal digits and a dot.
std::string withRandomLabel(const std::string& name);
