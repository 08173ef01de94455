#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "ChildProcess.h"
#include "NetNamespace.h"
#include "Shell.h"

namespace testsupport {

// One address of an outside host, with its catcher in the namespace that holds the address and a
// probe in the client's: the probe sends a UDP datagram to the address every millisecond; the
// catcher writes a line per datagram, "tunnel" when it came from an address that begins with the
// tunnel's prefix, "leak" when it came in the clear. Both are stopped when it goes.
class OutsideAddress {
public:
    // `tunnelPrefix`: how the tunnel's addresses of that family begin.
    OutsideAddress(std::string address, std::string tunnelPrefix)
        : address(std::move(address)), tunnelPrefix(std::move(tunnelPrefix)) {}

    // Starts the catcher and waits until it serves; fails the current test when it does not.
    void listen(const NetNamespace& server);
    void startProbe(const NetNamespace& client);
    void stopProbe() { probe.stop(); }
    void stop() {
        probe.stop();
        catcher.stop();
    }

    // Waits until the probe has sent `hundreds` more hundreds of datagrams.
    bool probeSends(std::size_t hundreds);
    // The datagrams that arrived in the clear after the catcher's output `from`.
    std::size_t leaks(std::size_t from = 0) const;
    // Whether a probe datagram arrives through the tunnel after the catcher's output `from`.
    bool throughTheTunnel(std::size_t from, std::chrono::milliseconds timeout) const;
    // A number above every datagram's that the probe has sent so far: a moment of the probe's.
    std::size_t sent() const;
    // Whether a datagram the probe sent after its `number`th has arrived through the tunnel.
    bool throughTheTunnelSince(std::size_t number) const;
    // What the catcher wrote so far; its size marks a moment for leaks() and throughTheTunnel().
    std::string caught() const { return address + ": " + catcher.output(); }
    std::size_t caughtSize() const { return catcher.output().size(); }

private:
    std::string address;
    std::string tunnelPrefix;
    TempDir logs{"offlink"};
    ChildProcess catcher;
    ChildProcess probe;
};

}  // namespace testsupport
