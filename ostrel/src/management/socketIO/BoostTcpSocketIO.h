#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "api/ASocketIOHandler.h"

namespace ostrel {
namespace management {

// Serialises every operation of every BoostTcpSocketIO but `disconnect`.
extern boost::mutex m_mutex;

// Blocking client of the management interface, on a unix socket (the engine's) or over TCP.
// Every failure is raised as a
// boost::system::system_error; an operation that needs a socket and finds none raises the
// operation-aborted error "Cannot connect to the socket because it was reset or not created".
// `create`, `connect`, `available`, `write` and `read` hold m_mutex for their whole run (`read`
// also while it blocks); `disconnect` takes no lock and may be called from any thread.
class BoostTcpSocketIO : public api::ASocketIOHandler {
public:
    BoostTcpSocketIO();
    ~BoostTcpSocketIO() override;

    // Closes an earlier socket and makes a fresh one on `context` (close-on-exec from the
    // start): a unix socket when `host` is an absolute path (the socket's; `port` is not used),
    // otherwise an IPv4 socket, resolving the endpoints (blocks for the name resolution).
    void create(boost::asio::io_context& context, std::string host, std::string port) override;
    // Connects to the resolved endpoints in turn. Blocks until one accepts or all failed.
    void connect() override;
    // Bytes received and not yet read from the socket. Does not block. Raises end-of-file when
    // nothing waits and the peer has closed the connection.
    size_t available() override;
    // Sends the whole text; blocks until the kernel has taken it. A password line is logged
    // without the password.
    size_t write(std::string data) override;
    // Like `write`; the log line does not show the text.
    size_t writeSecret(std::string data) override;
    // Blocks until at least one complete "\r\n"-terminated line has arrived, then returns every
    // complete line received so far, each with its "\r\n". A partial line stays buffered for
    // the next call, except OpenVPN's password request (which has no line end): received text
    // that ends with it is returned whole. Raises end-of-file when the peer closed the connection.
    // A line longer than 1 MiB drops the connection with an error log line and raises message_size.
    std::string read() override;
    // Shuts the socket down in both directions (a `read` blocked on another thread ends with an
    // error) and closes it once no operation still uses it. Without a socket does nothing.
    void disconnect() override;
    // The process id of the connected unix socket's peer as the kernel recorded it
    // (SO_PEERCRED: the process that made the listening socket); -1 without a connected unix
    // socket.
    int peerProcessId() override;
    // Waits on the socket itself (poll), without the operations' lock; an end of the
    // connection or a `disconnect` counts as readable. Without a socket it waits for `wakeFd`
    // or the time only.
    bool waitReadable(int timeoutMs, int wakeFd) override;

private:
    // One connection with the bytes received after its last complete line.
    struct Connection {
        explicit Connection(boost::asio::io_context& context) : socket(context) {}
        boost::asio::generic::stream_protocol::socket socket;
        std::string pending;
    };

    // The current connection; operations hold their own reference while they use it.
    boost::shared_ptr<Connection> current();
    size_t send(const std::string& data, const std::string& shown);
    // Reads what has already arrived into the connection's buffer, without blocking, until the
    // buffer holds the longest line allowed.
    static void drainArrived(Connection& connection);
    // True when nothing waits and the peer has closed its side. Does not block.
    static bool peerClosed(Connection& connection);
    // Logs, drops the connection (later operations find no socket) and raises message_size.
    [[noreturn]] void dropOverlongLine(Connection& connection);

    std::string category;
    boost::shared_ptr<Connection> socket;
    // Where `connect` goes: the unix socket's address, or the resolved TCP endpoints.
    std::vector<boost::asio::generic::stream_protocol::endpoint> endpoints;
    std::string target;             // the host or socket path of the last `create`
    std::mutex socketPointerMutex;  // guards the `socket` pointer itself, held only briefly
};

}  // namespace management
}  // namespace ostrel
