// The check of who listens on a management port, against real sockets and real processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ChildProcess.h"
#include "management/socketIO/ProcListenerCheck.h"

using ostrel::management::ProcListenerCheck;

namespace {

// A socket of this process listening on `address` at a port the system chose.
class Listener {
public:
    explicit Listener(const std::string& address) {
        const bool v6 = address.find(':') != std::string::npos;
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // storage is zeroed, so the port is zero and bind lets the system choose one; getsockname
        // then writes the bound address back into storage.
        sockaddr_storage storage{};
        socklen_t length;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            length = sizeof *a;
        }
        auto* any = reinterpret_cast<sockaddr*>(&storage);
        // A failure marks the test failed but construction goes on, leaving port at whatever
        // storage holds, possibly zero.
        if (::bind(fd, any, length) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, any, &length) != 0) {
            ADD_FAILURE() << "cannot listen on " << address << ": " << std::strerror(errno);
        }
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    // Closing releases the port, which the second test uses to get a port that nothing listens on.
    ~Listener() { ::close(fd); }

    int fd = -1;
    uint16_t port = 0;
};

TEST(ProcListenerCheckTest, ConfirmsOnlyTheProcessThatHoldsTheListener) {
    testsupport::ChildProcess other;
    // The child sleeps long enough to stay a live process with its own pid throughout the loop,
    // without holding any of these listeners.
    other.start({"/bin/sleep", "60"}, "/dev/null");
    ProcListenerCheck check;
    // The addresses are loopback, wildcard for each family, and an IPv4-mapped IPv6 loopback
    // address.
    for (const char* address : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(address);
        Listener listener(address);
        EXPECT_TRUE(check.listenerBelongsTo(listener.port, ::getpid()));
        EXPECT_FALSE(check.listenerBelongsTo(listener.port, other.pid()))
            << "a listener of another process";
        // pid 0 and -1 are never treated as owners.
        EXPECT_FALSE(check.listenerBelongsTo(listener.port, 0));
        EXPECT_FALSE(check.listenerBelongsTo(listener.port, -1));
    }
}

TEST(ProcListenerCheckTest, NoListenerOrOnlyOneElsewhereIsNoConfirmation) {
    ProcListenerCheck check;
    uint16_t freePort;
    {
        // The listener closes at the end of this block, so freePort names a port that was just
        // released.
        Listener closed("127.0.0.1");
        freePort = closed.port;
    }
    EXPECT_FALSE(check.listenerBelongsTo(freePort, ::getpid()));
    // A listener on another address cannot take a connection to 127.0.0.1.
    Listener elsewhere("127.0.0.2");
    EXPECT_FALSE(check.listenerBelongsTo(elsewhere.port, ::getpid()));
}

}  // namespace
