// Who holds the far end of a loopback connection and who listens on a port, as the daemon asks
// the kernel: sockets of every family the test makes itself, and another user's listener.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Daemon.h"
#include "Eavesdropper.h"
#include "Eventually.h"
#include "Loopback.h"
#include "requests/PeerCheck.h"

using namespace testsupport;

namespace {

// A descriptor of the test, closed with the object or before.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    int fd;
};

const auto kNoWait = std::chrono::milliseconds(0);

// Start's check of the front end's listener: a listener that takes connections to 127.0.0.1 of
// the named process, and no such listener of anyone else.
TEST(PeerCheck, LoopbackListenerIsTheNamedProcesssOwn) {
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, bool>> listeners;  // address, IPV6_V6ONLY
        bool expected;
    };
    const std::vector<Row> rows = {
        {"127.0.0.1", {{"127.0.0.1", false}}, true},
        {"the IPv4 wildcard", {{"0.0.0.0", false}}, true},
        {"the IPv6 wildcard, dual-stack", {{"::", false}}, true},
        {"v4-mapped 127.0.0.1", {{"::ffff:127.0.0.1", false}}, true},
        {"the IPv6 wildcard, IPv6 only", {{"::", true}}, false},
        {"::1", {{"::1", false}}, false},
        {"another loopback address", {{"127.0.0.2", false}}, false},
        {"IPv6 only beside 127.0.0.1", {{"::", true}, {"127.0.0.1", false}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<TestListener>> listeners;
        int port = 0;
        for (const auto& listener : row.listeners) {
            listeners.push_back(
                std::make_unique<TestListener>(listener.first, port, listener.second));
            port = listeners.back()->port();
        }
        EXPECT_EQ(row.expected, loopbackListenerOf(port, ::getpid()));
        EXPECT_FALSE(loopbackListenerOf(port, 1)) << "held by the test, not by init";
    }
    EXPECT_FALSE(loopbackListenerOf(freeLoopbackPort(), ::getpid())) << "nobody listens";
    EXPECT_FALSE(loopbackListenerOf(0, ::getpid()));
    EXPECT_FALSE(loopbackListenerOf(70000, ::getpid()));

    // Another user's listener on 127.0.0.1 beside the test's IPv6-only one: not the test's.
    TestListener own("::", 0, true);
    Eavesdropper other("127.0.0.1", own.port(), kNobody);
    EXPECT_FALSE(loopbackListenerOf(own.port(), ::getpid()));
}

// The request port's question (the far end's owner) and the callbacks' (whether the named
// process holds the far end), over IPv4, v4-mapped and IPv6 connections.
TEST(PeerCheck, FarEndOfAConnectionAndItsProcess) {
    struct Row {
        const char* name;
        const char* listenAt;
        const char* connectFrom;  // the client socket's family is this address's
        const char* connectTo;
    };
    const std::vector<Row> rows = {
        {"IPv4", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"v4-mapped client", "127.0.0.1", "::", "::ffff:127.0.0.1"},
        {"v4-mapped listener", "::", "127.0.0.1", "127.0.0.1"},
        {"IPv6", "::1", "::", "::1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestListener listener(row.listenAt);
        Descriptor client(connectedSocket(row.connectFrom, row.connectTo, listener.port()));

        // Not yet accepted: nobody holds the far end of the client's connection.
        EXPECT_EQ(PeerProcess::NotAccepted,
                  connectionPeerHeldBy(client.fd, ::getpid(), std::chrono::milliseconds(20)));
        Descriptor server(listener.accept());
        ASSERT_GE(server.fd, 0);

        uid_t uid = 12345;
        EXPECT_TRUE(connectionPeerUid(server.fd, uid));
        EXPECT_EQ(0u, uid);
        EXPECT_EQ(PeerProcess::Expected, connectionPeerHeldBy(client.fd, ::getpid(), kNoWait));
        EXPECT_EQ(PeerProcess::Expected, connectionPeerHeldBy(server.fd, ::getpid(), kNoWait));
        EXPECT_EQ(PeerProcess::Other, connectionPeerHeldBy(client.fd, 1, kNoWait));

        // A far end that has been closed proves nothing.
        client.close();
        EXPECT_FALSE(connectionPeerUid(server.fd, uid));
    }
}

// A listener that is gone before it accepted, and one of another user that accepted.
TEST(PeerCheck, FarEndRefusedOrTakenByAnotherProcess) {
    TestListener listener("127.0.0.1");
    const int port = listener.port();
    Descriptor queued(connectedSocket("127.0.0.1", "127.0.0.1", port));
    listener.close();
    EXPECT_EQ(PeerProcess::Gone, connectionPeerHeldBy(queued.fd, ::getpid(), kNoWait));

    Eavesdropper other("127.0.0.1", port, kNobody);
    Descriptor reaching(connectedSocket("127.0.0.1", "127.0.0.1", port));
    EXPECT_EQ(PeerProcess::Other,
              connectionPeerHeldBy(reaching.fd, ::getpid(), std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return other.accepted() == 1; })) << other.output();
    EXPECT_EQ(PeerProcess::Gone, connectionPeerHeldBy(-1, ::getpid(), kNoWait));
}

}  // namespace
