/*
 * Test servers and connections over local TCP: LoopbackServer runs a threaded Thrift server on its
 * own thread, SilentLoopbackServer accepts connections and holds them without answering,
 * TestListener and connectedSocket give raw sockets of either address family, and ThriftConnection
 * and RawConnection are client ends. Each server reports its port only after it listens. Each
 * destructor stops its thread before closing the descriptors that thread uses.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace testsupport {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;

namespace {

// Tells the constructor that the server socket listens.
class ListeningSignal : public TServerEventHandler {
public:
    // Runs on the serving thread; the flag is set under the lock before notifying, so
    // waitListening cannot miss it.
    void preServe() override {
        std::lock_guard<std::mutex> lock(mutex);
        listening = true;
        changed.notify_all();
    }
    bool waitListening(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate form returns true even when preServe ran before the wait began, and false
        // only when the timeout passes with the flag still clear.
        return changed.wait_for(lock, timeout, [this] { return listening; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool listening = false;
};

}  // namespace

LoopbackServer::LoopbackServer(
    std::shared_ptr<apache::thrift::TProcessor> processor,
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols, int deferAcceptSeconds) {
    auto socket = std::make_shared<TServerSocket>("127.0.0.1", 0);
    // With the default -1 no callback is set and the library's own listen options stay; any other
    // value, 0 included, is written as TCP_DEFER_ACCEPT on the listening socket.
    if (deferAcceptSeconds != kLibraryDeferAccept) {
        socket->setListenCallback([deferAcceptSeconds](int listener) {
            ::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferAcceptSeconds,
                         sizeof deferAcceptSeconds);
        });
    }
    server = std::make_shared<TThreadedServer>(
        processor, socket, std::make_shared<TBufferedTransportFactory>(), protocols);
    auto signal = std::make_shared<ListeningSignal>();
    server->setServerEventHandler(signal);
    serving = std::thread([this] { server->serve(); });
    // On timeout the server is stopped and its thread joined before throwing, since destroying the
    // still-joinable serving thread during unwinding would call std::terminate.
    if (!signal->waitListening(std::chrono::seconds(10))) {
        server->stop();
        serving.join();
        throw std::runtime_error("the loopback server did not start listening");
    }
    // Port 0 asked for a free port, so the real one is read only after the listening wait.
    listenPort = socket->getPort();
}

LoopbackServer::~LoopbackServer() {
    // The server is stopped before the join, which would otherwise wait on serve.
    server->stop();
    serving.join();
}

SilentLoopbackServer::SilentLoopbackServer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address has port 0, so bind picks a free one, which getsockname writes back into
    // the same address; the pipe is how the destructor wakes the accepting thread.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stopper, O_CLOEXEC) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        throw std::runtime_error("cannot listen on a loopback port");
    }
    listenPort = ntohs(address.sin_port);
    // Accepted descriptors stay in `held` while the loop runs, so a client sees its connection
    // opened but neither read nor closed; they are closed only after the loop ends.
    accepting = std::thread([this] {
        std::vector<int> held;
        for (;;) {
            pollfd watched[2] = {{listener, POLLIN, 0}, {stopper[0], POLLIN, 0}};
            // A poll interrupted by a signal goes on to the revents checks; any other poll failure
            // ends the loop.
            if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
                break;
            }
            // The stop pipe is checked before the listener, so no pending connection is accepted
            // once the destructor has asked to stop.
            if (watched[1].revents != 0) {
                break;
            }
            if (watched[0].revents != 0) {
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    held.push_back(connection);
                }
            }
        }
        for (const int connection : held) {
            ::close(connection);
        }
    });
}

SilentLoopbackServer::~SilentLoopbackServer() {
    ::close(stopper[1]);
    accepting.join();
    ::close(stopper[0]);
    ::close(listener);
}

namespace {

bool isIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

// Fills either address family in one storage and returns its size through `length`, ready for bind
// or connect.
sockaddr_storage addressOf(const std::string& address, int port, socklen_t& length) {
    sockaddr_storage storage{};
    if (isIpv6(address)) {
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr);
        length = sizeof ipv6;
    } else {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr);
        length = sizeof ipv4;
    }
    return storage;
}

}  // namespace

TestListener::TestListener(const std::string& address, int port, bool v6Only)
    : fd(::socket(isIpv6(address) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Clearing IPV6_V6ONLY on "::" lets the socket take IPv4 connections too, as mapped addresses.
    const int on = 1, only = v6Only ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (isIpv6(address)) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    socklen_t length = 0;
    sockaddr_storage local = addressOf(address, port, length);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        close();
        throw std::runtime_error("cannot listen on " + address + " port " + std::to_string(port));
    }
    // The port lies at the same place in both families' addresses.
    listenPort = ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
}

// Blocks until a connection is queued; returns -1 on failure.
int TestListener::accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

void TestListener::close() {
    // fd becomes -1, so a later close, or the destructor after an explicit close, does nothing.
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int connectedSocket(const std::string& from, const std::string& to, int port) {
    const int fd = ::socket(isIpv6(from) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_storage remote = addressOf(to, port, length);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to " + to + " port " + std::to_string(port));
    }
    return fd;
}

ThriftConnection::ThriftConnection(int port)
    : transport(std::make_shared<TBufferedTransport>(std::make_shared<TSocket>("127.0.0.1", port))),
      proto(std::make_shared<TBinaryProtocol>(transport)) {
    // Opened here, so a failed open throws out of the constructor and a constructed object is
    // connected.
    transport->open();
}

ThriftConnection::~ThriftConnection() { transport->close(); }

RawConnection::RawConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
}

RawConnection::~RawConnection() { ::close(fd); }

bool RawConnection::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process; after a partial send the loop resumes at `sent`.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero return also counts as failure, so the loop cannot spin without progress.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

void RawConnection::shutdownWrite() { ::shutdown(fd, SHUT_WR); }

bool RawConnection::waitForClose(std::chrono::milliseconds timeout, std::string* received) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        // The time left is recomputed on every pass and truncated to whole milliseconds, so 0.7 ms
        // left counts as none and returns false.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        // Each read takes at most 4096 bytes; longer data arrives over several passes.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;  // end of stream, or reset by the peer
        }
        if (received) {
            received->append(buffer, static_cast<size_t>(n));
        }
    }
}

}  // namespace testsupport
