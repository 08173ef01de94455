#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NetNamespace.h"
#include "Shell.h"

namespace testsupport {

// Many addresses of outside hosts, of either family, each given to the loopback of the namespace
// that stands for the internet, with one catcher bound to them all there and one probe in the
// client's namespace that sends a datagram to each of them in turn every two milliseconds. The
// catcher counts, per address, the datagrams that came through the tunnel (from an address that
// begins with the tunnel's prefix of its family) and those that came in the clear: each of the
// latter left the client outside its tunnel. Both are stopped when it goes.
class OutsideTargets {
public:
    // Datagrams counted so far, by "tunnel <address>" and "leak <address>".
    using Counts = std::map<std::string, std::size_t>;

    OutsideTargets(std::vector<std::string> addresses, std::string tunnelPrefix,
                   std::string tunnelIPv6Prefix);

    // Adds the addresses and starts the catcher; fails the current test when it does not serve.
    void listen(const NetNamespace& internet);
    void startProbe(const NetNamespace& client);
    void stopProbe() { probe.stop(); }

    // Waits until the probe has sent `hundreds` more hundreds of rounds.
    bool probeSends(std::size_t hundreds);
    // What the catcher counted so far: a moment to count from.
    Counts counts() const;
    // The addresses that got a datagram in the clear, or through the tunnel, since `since`.
    std::vector<std::string> leaking(const Counts& since) const { return arrived("leak", since); }
    std::vector<std::string> tunnelled(const Counts& since) const {
        return arrived("tunnel", since);
    }
    // Waits until every one of `addresses` got a datagram in the clear since `since`.
    bool allLeak(const std::vector<std::string>& addresses, const Counts& since);
    // Every address's counts since `since`, for a failure's message.
    std::string report(const Counts& since = {}) const;

private:
    std::vector<std::string> arrived(const std::string& kind, const Counts& since) const;

    std::vector<std::string> addresses;
    std::string tunnelPrefix;
    std::string tunnelIPv6Prefix;
    TempDir logs{"targets"};
    ChildProcess catcher;
    ChildProcess probe;
};

}  // namespace testsupport
