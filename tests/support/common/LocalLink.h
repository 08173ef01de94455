#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace testsupport {

class NetNamespace;

// What strangers on a shared link do: IPv6 router advertisements from many routers, and a count
// of the real packets that leave a host outside its tunnel.

// The link-local address of test router `router` (0 ... 65535): "fe80::aa:<router in hex>".
std::string routerAddress(int router);

// Sends one IPv6 router advertisement from each of routers `first` ... `first + count - 1`
// out of `device` in `ns` (a raw link-layer socket; root): a router lifetime of `lifetime`
// seconds (0: the router withdraws its default), medium preference, no prefix. The routers'
// addresses answer neighbour solicitations only where the test gives them to an interface.
// Throws std::runtime_error when the frames cannot be sent.
void advertiseRouters(const NetNamespace& ns, const std::string& device, int first, int count,
                      int lifetime);

// UDP datagrams sent from `from` to `address` (a port of its own) every millisecond on a thread
// of its own, counted where they arrive in `to` (the address is one of `to`'s): each one counted
// left the sending host through a route outside the tunnel. Sends from construction until
// stop() or destruction. Throws std::runtime_error when a socket cannot be made.
class LeakCounter {
public:
    LeakCounter(const NetNamespace& from, const NetNamespace& to, const std::string& address);
    ~LeakCounter();
    LeakCounter(const LeakCounter&) = delete;
    LeakCounter& operator=(const LeakCounter&) = delete;

    // Stops sending, then counts what arrived until nothing more comes for a moment.
    void stop();
    // Datagrams sent so far (a send refused by the sending host, no route, counts as not sent).
    std::size_t sent() const { return sentCount.load(); }
    // Datagrams that arrived, once stopped (stops first).
    std::size_t caught();
    // Seconds from the first datagram that arrived to the last one (0 for fewer than two), once
    // stopped (stops first): how long a route outside the tunnel carried traffic.
    double caughtSeconds();

private:
    void run();
    void drain(int timeoutMs);

    int sender = -1;
    int receiver = -1;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> sentCount{0};
    sockaddr_in6 destination{};
    std::size_t caughtCount = 0;  // the thread's until it is joined, as the two times
    std::chrono::steady_clock::time_point firstCaught;
    std::chrono::steady_clock::time_point lastCaught;
    std::thread thread;
};

}  // namespace testsupport
