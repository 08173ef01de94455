#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
    void preServe() override {
        std::lock_guard<std::mutex> lock(mutex);
        listening = true;
        changed.notify_all();
    }
    bool waitListening(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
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
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols) {
    auto socket = std::make_shared<TServerSocket>("127.0.0.1", 0);
    server = std::make_shared<TThreadedServer>(
        processor, socket, std::make_shared<TBufferedTransportFactory>(), protocols);
    auto signal = std::make_shared<ListeningSignal>();
    server->setServerEventHandler(signal);
    serving = std::thread([this] { server->serve(); });
    if (!signal->waitListening(std::chrono::seconds(10))) {
        server->stop();
        serving.join();
        throw std::runtime_error("the loopback server did not start listening");
    }
    listenPort = socket->getPort();
}

LoopbackServer::~LoopbackServer() {
    server->stop();
    serving.join();
}

ThriftConnection::ThriftConnection(int port)
    : transport(std::make_shared<TBufferedTransport>(std::make_shared<TSocket>("127.0.0.1", port))),
      proto(std::make_shared<TBinaryProtocol>(transport)) {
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
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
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
