#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Daemon.h"

namespace testsupport {

// A forked copy of the test (only the calling thread, in its namespaces) that runs `body`, which
// makes system calls only (no allocation: the test may have other threads), reports the number
// it returns and then holds what it made until the object is destroyed. Throws when the copy
// cannot be made or does not report.
class HeldCopy {
public:
    explicit HeldCopy(const std::function<int()>& body);
    ~HeldCopy();
    HeldCopy(const HeldCopy&) = delete;
    HeldCopy& operator=(const HeldCopy&) = delete;

    int reported() const { return number; }
    // Lets the copy end and collects it. Blocks until it has.
    void end();

private:
    pid_t child = -1;
    int release = -1;  // closing it lets the copy end
    int number = 0;
};

// `count` TCP connections to 127.0.0.1:port of the calling thread's namespace, held by a forked
// copy of the test (running as `user` when given) until the object is destroyed. Each connection
// that gets through sends the start of a startOpenVPN call whose configuration text announces
// just under 4 MiB and never sends it, so that whoever reads it holds its buffer. Connections
// the listener's queue has no room for stay half open. Throws when the copy cannot be made.
class ConnectionFlood {
public:
    ConnectionFlood(int port, int count, std::optional<TestUser> user = std::nullopt);
    // The same, each connection sending `firstBytes` instead.
    ConnectionFlood(int port, int count, std::optional<TestUser> user,
                    const std::string& firstBytes);
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // How many sockets the copy made (count unless it ran out of descriptors).
    int opened() const { return copy->reported(); }
    // Closes every connection: the copy ends and is collected. Blocks until it has.
    void end() { copy->end(); }

private:
    std::vector<int> fds;
    std::unique_ptr<HeldCopy> copy;
};

// The TCP listener on 127.0.0.1:port of the calling thread's namespace and the connections made
// to it, as the kernel's table (/proc/thread-self/net/tcp) shows them now.
struct ListenerState {
    bool listening = false;
    int queued = 0;  // connections in its accept queue, not yet taken by the server
    int taken = 0;   // connections the server has accepted and holds open
    int unread = 0;  // of those taken, the ones holding bytes the server has not read
};
ListenerState listenerState(int port);

// The command that sends `count` pipelined `stop` calls on one connection to 127.0.0.1:port (of
// the namespace it runs in) and reads the answers; it prints "answered N". Run it as a user
// through runAs.
std::vector<std::string> requestFloodCommand(int port, int count);

// How many TCP connections of `uid` to 127.0.0.1:port of the calling thread's namespace are
// established now: not closed by either end, as the kernel's table shows their own ends.
int establishedConnections(int port, uid_t uid);

// `count` TCP sockets listening in the calling thread's namespace, which the test must have made
// for itself (they take ports 1024 and up of 127.0.0.10, 127.0.0.11, ...): a large socket table.
// Held by forked copies of the test, each within the descriptor limit, until the object is
// destroyed. Throws when a copy cannot be made.
class ListenerCrowd {
public:
    explicit ListenerCrowd(int count);

    // How many listeners the copies made.
    int listening() const;

private:
    std::vector<std::unique_ptr<HeldCopy>> copies;
};

}  // namespace testsupport
