#pragma once

#include <sys/types.h>

#include <optional>

#include "Daemon.h"

namespace testsupport {

// `count` TCP connections to 127.0.0.1:port of the calling thread's namespace, held by a forked
// copy of the test (running as `user` when given) until the object is destroyed. Each connection
// that gets through sends the start of a startOpenVPN call whose configuration text announces
// just under 4 MiB and never sends it, so that whoever reads it holds its buffer. Connections
// the listener's queue has no room for stay half open. Throws when the copy cannot be made.
class ConnectionFlood {
public:
    ConnectionFlood(int port, int count, std::optional<TestUser> user = std::nullopt);
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // How many sockets the copy made (count unless it ran out of descriptors).
    int opened() const { return sockets; }
    // Closes every connection: the copy ends and is collected. Blocks until it has.
    void end();

private:
    pid_t child = -1;
    int release = -1;  // closing it lets the copy end
    int sockets = 0;
};

}  // namespace testsupport
