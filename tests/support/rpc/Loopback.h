#pragma once

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TTransport.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

// A threaded Thrift server (buffered transport, the given protocol factory, one thread per
// connection) on 127.0.0.1 at a free port, serving on a thread of its own from construction
// until destruction. The constructor blocks until the server listens. Its listener has the
// library's TCP_DEFER_ACCEPT (1 s) unless `deferAcceptSeconds` sets another (0: none).
class LoopbackServer {
public:
    static const int kLibraryDeferAccept = -1;
    LoopbackServer(std::shared_ptr<apache::thrift::TProcessor> processor,
                   std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols,
                   int deferAcceptSeconds = kLibraryDeferAccept);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return listenPort; }

private:
    std::shared_ptr<apache::thrift::server::TThreadedServer> server;
    std::thread serving;
    int listenPort = 0;
};

// A listener on 127.0.0.1 at a free port whose thread accepts every connection and holds it,
// never reading from it or answering, until the object is destroyed: a front end that takes a
// call and never answers. Its connections are this process's.
class SilentLoopbackServer {
public:
    SilentLoopbackServer();
    ~SilentLoopbackServer();
    SilentLoopbackServer(const SilentLoopbackServer&) = delete;
    SilentLoopbackServer& operator=(const SilentLoopbackServer&) = delete;

    int port() const { return listenPort; }

private:
    int listener = -1;
    int stopper[2] = {-1, -1};
    int listenPort = 0;
    std::thread accepting;
};

// A TCP socket of the test listening on `address` ("127.0.0.1", "::", "::ffff:127.0.0.1"...)
// at `port` (0: a free one), with IPV6_V6ONLY set or cleared for an IPv6 address, and
// SO_REUSEADDR; it accepts only when asked. Closed with the object. Throws when it cannot listen.
class TestListener {
public:
    explicit TestListener(const std::string& address, int port = 0, bool v6Only = false);
    ~TestListener() { close(); }
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    int port() const { return listenPort; }
    // One connection from the queue, waiting for it; the caller closes it.
    int accept();
    void close();

private:
    int fd = -1;
    int listenPort = 0;
};

// A TCP socket of the family of `from` ("127.0.0.1" or "::") connected to `to` at `port`; the
// caller closes it. Throws when it cannot connect.
int connectedSocket(const std::string& from, const std::string& to, int port);

// A Thrift connection to 127.0.0.1:port as the front end and the daemon make them: socket,
// buffered transport, binary protocol with the strict header; opened by the constructor.
class ThriftConnection {
public:
    explicit ThriftConnection(int port);
    ~ThriftConnection();
    ThriftConnection(const ThriftConnection&) = delete;
    ThriftConnection& operator=(const ThriftConnection&) = delete;

    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol() const { return proto; }

private:
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<apache::thrift::protocol::TProtocol> proto;
};

// A plain TCP connection to 127.0.0.1:port for bytes no Thrift client would send.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends all of `bytes`; false when the peer has already closed.
    bool send(const std::string& bytes);
    // Ends this side's sending; the peer reads the end of the stream.
    void shutdownWrite();
    // Reads until the peer closes or `timeout` passes; true when it closed. What arrived on
    // the way goes to `received` when given.
    bool waitForClose(std::chrono::milliseconds timeout, std::string* received = nullptr);

private:
    int fd = -1;
};

}  // namespace testsupport
