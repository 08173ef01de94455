/*
 * Keeps one blocking management connection, on a unix socket or IPv4, behind a shared pointer that
 * `create` replaces and `disconnect` swaps out. `create` makes the socket and the endpoint list,
 * then `connect` tries each endpoint in turn. `read`, `write`, `writeSecret` and `available` then
 * work on the connection that `current` hands back, and each holds its own reference, so a
 * concurrent `disconnect` does not close the descriptor while the call uses it. The file-wide
 * m_mutex serialises these operations, while socketPointerMutex guards only the pointer and is
 * held briefly. `read` keeps the bytes after the last complete line in the connection's `pending`
 * buffer.
 */
#include "management/socketIO/BoostTcpSocketIO.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <typeinfo>

#include "api/ALogger.h"
#include "management/openvpn-mgmt/ManagementSyntax.h"

namespace ostrel {
namespace management {

// Defined at namespace scope, so this one lock serialises the operations of every BoostTcpSocketIO
// in the process, not only those of one object.
boost::mutex m_mutex;

namespace {

// `text` without its lines of OpenVPN's byte counts (">BYTECOUNT:in,out" and its line end).
std::string withoutByteCounts(const std::string& text) {
    static const std::string kByteCount = ">BYTECOUNT:";
    std::string kept;
    std::size_t at = 0;
    // Walks the text one line at a time, each line kept with its own '\n' and a last line without
    // one running to the end: "A\n>BYTECOUNT:5,7\nB" keeps "A\nB".
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        // When less than the prefix remains, compare takes only the shorter tail, which does not
        // match, so a short last line is kept.
        if (text.compare(at, kByteCount.size(), kByteCount) != 0) {
            kept.append(text, at, end - at);
        }
        at = end;
    }
    return kept;
}

const char* const kMissingSocket =
    "Cannot connect to the socket because it was reset or not created";
// `read` searches for both bytes together, so a lone '\n' does not end a line.
const std::string kLineEnd = "\r\n";
// OpenVPN's management lines are short; a longer one is a peer to drop, not to buffer.
const size_t kMaxLine = size_t(1) << 20;

// Used by each operation that finds no connection: the code is operation_aborted, not a transport
// error, and kMissingSocket is the text.
void throwMissingSocket() {
    throw boost::system::system_error(boost::asio::error::operation_aborted, kMissingSocket);
}

}  // namespace

// The log category is the type's name as typeid reports it, so its exact text depends on the
// compiler.
BoostTcpSocketIO::BoostTcpSocketIO() : category(typeid(BoostTcpSocketIO).name()) {}

// Drops only this object's reference: an operation still holding the connection keeps the socket
// open until it returns.
BoostTcpSocketIO::~BoostTcpSocketIO() {
    endpoints.clear();
    socket.reset();
}

// Copies the pointer under the brief lock, so the caller's reference survives a swap in
// `disconnect` or `dropOverlongLine`.
boost::shared_ptr<BoostTcpSocketIO::Connection> BoostTcpSocketIO::current() {
    std::lock_guard<std::mutex> lock(socketPointerMutex);
    return socket;
}

void BoostTcpSocketIO::create(boost::asio::io_context& context, std::string host,
                              std::string port) {
    api::ALogger::instance()->info(category, "Creating the socket: " + host + ":" + port);
    // Runs before m_mutex is taken: `disconnect` needs only socketPointerMutex, so a `read` still
    // blocked on the earlier connection (holding m_mutex) is shut down first and lets go of the
    // lock.
    disconnect();

    boost::mutex::scoped_lock lock(m_mutex);
    boost::shared_ptr<Connection> connection(new Connection(context));
    {
        std::lock_guard<std::mutex> pointerLock(socketPointerMutex);
        // Published at once, so a `disconnect` from another thread during the name resolution
        // below can already shut this connection down.
        socket = connection;
    }
    const bool local = !host.empty() && host[0] == '/';
    const int family = local ? AF_UNIX : AF_INET;
    // Never inherited by a program the host starts, not even between socket() and fcntl().
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()));
    }
    boost::system::error_code assigned;
    // From here the asio socket owns the descriptor and closes it, so only the failure path closes
    // it by hand.
    connection->socket.assign(boost::asio::generic::stream_protocol(family, SOCK_STREAM), fd,
                              assigned);
    if (assigned) {
        ::close(fd);
        throw boost::system::system_error(assigned);
    }
    // Cleared only after the socket exists, so a throw above leaves the previous endpoints and
    // target as they were.
    endpoints.clear();
    target = host;
    if (local) {
        endpoints.emplace_back(boost::asio::local::stream_protocol::endpoint(host));
        return;
    }
    connection->socket.set_option(boost::asio::socket_base::keep_alive(false));
    boost::asio::ip::tcp::resolver resolver(context);
    for (const auto& entry :
         resolver.resolve(host, port, boost::asio::ip::tcp::resolver::address_configured)) {
        // Only IPv4 results fit the AF_INET socket; a name that resolves to IPv6 only leaves
        // `endpoints` empty, and `connect` then raises host_not_found.
        if (entry.endpoint().protocol() == boost::asio::ip::tcp::v4()) {
            endpoints.emplace_back(entry.endpoint());
        }
    }
}

void BoostTcpSocketIO::connect() {
    // Taken before m_mutex, so the connection stays referenced even if `disconnect` swaps it out
    // while this call waits for the lock.
    boost::shared_ptr<Connection> connection = current();
    if (!connection) {
        throwMissingSocket();
    }
    boost::mutex::scoped_lock lock(m_mutex);
    api::ALogger::instance()->info(category, "Connecting to the endpoint: " + target);
    // Starts as host_not_found so an empty list raises that; otherwise the last endpoint's failure
    // is raised.
    boost::system::error_code error = boost::asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        error = boost::system::error_code();
        connection->socket.connect(endpoint, error);
        if (!error) {
            return;
        }
    }
    throw boost::system::system_error(error);
}

int BoostTcpSocketIO::peerProcessId() {
    boost::shared_ptr<Connection> connection = current();
    if (!connection) {
        return -1;
    }
    boost::system::error_code failed;
    const auto local = connection->socket.local_endpoint(failed);
    // SO_PEERCRED is read only for a unix socket; a TCP connection or an unreadable local endpoint
    // gives -1.
    if (failed || local.protocol().family() != AF_UNIX) {
        return -1;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(connection->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &size) != 0 ||
        size != sizeof credentials || credentials.pid <= 0) {
        return -1;
    }
    return static_cast<int>(credentials.pid);
}

bool BoostTcpSocketIO::waitReadable(int timeoutMs, int wakeFd) {
    // The reference keeps the descriptor open while poll looks at it, even across a
    // `disconnect` on another thread.
    boost::shared_ptr<Connection> connection = current();
    // Slot 0 is the wake descriptor and slot 1 the socket; poll ignores a negative descriptor, so
    // without a connection only `wakeFd` and the timeout end the wait.
    pollfd watched[2] = {{wakeFd, POLLIN, 0},
                         {connection ? connection->socket.native_handle() : -1, POLLIN, 0}};
    // Zero is the timeout and a negative result an error such as EINTR; both report not readable.
    if (::poll(watched, 2, timeoutMs) <= 0) {
        return false;
    }
    // A wake on slot 0 alone gives false; POLLHUP and POLLERR count as readable, so the next
    // `read` meets the end or the error.
    return connection && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

size_t BoostTcpSocketIO::available() {
    boost::shared_ptr<Connection> connection = current();
    if (!connection) {
        throwMissingSocket();
    }
    boost::mutex::scoped_lock lock(m_mutex);
    size_t amount = connection->socket.available();
    // Zero bytes alone does not tell an idle peer from a closed one; the peek in `peerClosed`
    // does, and a closed peer becomes eof.
    if (amount == 0 && peerClosed(*connection)) {
        throw boost::system::system_error(boost::asio::error::eof);
    }
    return amount;
}

size_t BoostTcpSocketIO::write(std::string data) {
    // The whole text is sent; only the logged copy loses its password.
    return send(data, ManagementSyntax::withoutPassword(data));
}

size_t BoostTcpSocketIO::writeSecret(std::string data) { return send(data, "[...]"); }

size_t BoostTcpSocketIO::send(const std::string& data, const std::string& shown) {
    // The debug line is written before the connection check, so a write without a socket is logged
    // and then raises.
    boost::mutex::scoped_lock lock(m_mutex);
    api::ALogger::instance()->debug(category, "Write data to the socket: " + shown);
    boost::shared_ptr<Connection> connection = current();
    if (!connection) {
        throwMissingSocket();
    }
    // asio::write loops until every byte is sent or raises, so a return always equals data.size().
    return boost::asio::write(connection->socket, boost::asio::buffer(data));
}

bool BoostTcpSocketIO::peerClosed(Connection& connection) {
    char byte;
    const ssize_t n = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // EAGAIN and EWOULDBLOCK mean nothing waits now, and EINTR is treated the same: all give
    // false; any other errno is raised.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()));
    }
    return n == 0;
}

void BoostTcpSocketIO::dropOverlongLine(Connection& connection) {
    const std::string text = "A management line exceeds " + std::to_string(kMaxLine) +
                             " bytes: the connection is dropped";
    api::ALogger::instance()->error(category, text);
    {
        std::lock_guard<std::mutex> lock(socketPointerMutex);
        // Resets the pointer only if it still names this connection: a `create` or `disconnect`
        // meanwhile may have installed or removed another.
        if (socket.get() == &connection) {
            socket.reset();
        }
    }
    boost::system::error_code ignored;
    // Shut down rather than closed: other threads may still hold the connection, and the socket
    // closes when the last reference goes.
    connection.socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    connection.pending.clear();
    connection.pending.shrink_to_fit();
    throw boost::system::system_error(boost::asio::error::message_size, text);
}

void BoostTcpSocketIO::drainArrived(Connection& connection) {
    char buffer[4096];
    size_t waiting;
    // Bounded, so that a peer that never stops sending cannot keep the call here.
    while (connection.pending.size() < kMaxLine && (waiting = connection.socket.available()) > 0) {
        const size_t count = connection.socket.read_some(
            boost::asio::buffer(buffer, waiting < sizeof buffer ? waiting : sizeof buffer));
        connection.pending.append(buffer, count);
    }
}

std::string BoostTcpSocketIO::read() {
    // Held while read_some blocks, so other operations wait until a line arrives or `disconnect`
    // shuts the socket down.
    boost::mutex::scoped_lock lock(m_mutex);
    boost::shared_ptr<Connection> connection = current();
    if (!connection) {
        throwMissingSocket();
    }
    // `pending` holds no line end between calls: only the bytes that arrive are searched (and
    // the byte before them, which may be the line end's "\r").
    char buffer[4096];
    std::string& pending = connection->pending;
    size_t requestEnd = 0;  // the end of a password request that ended the received text
    for (;;) {
        // Checked before each blocking read, so a peer sending more than kMaxLine without a line
        // end is dropped instead of growing the buffer.
        if (pending.size() > kMaxLine) {
            dropOverlongLine(*connection);
        }
        boost::system::error_code error;
        // Blocks for at least one byte; eof or a shutdown raises here and the partial line stays
        // in `pending`.
        const size_t count = connection->socket.read_some(boost::asio::buffer(buffer), error);
        if (error) {
            throw boost::system::system_error(error);
        }
        // One byte back, so a "\r" ending the last chunk pairs with a "\n" starting this one:
        // "abc\r" plus "\n" searches from 3 and finds it.
        const size_t from = pending.empty() ? 0 : pending.size() - 1;
        pending.append(buffer, count);
        if (pending.find(kLineEnd, from) != std::string::npos) {
            break;
        }
        if (ManagementSyntax::endsWithPasswordRequest(pending)) {
            // Remembered because the drain below may append bytes after the prompt.
            requestEnd = pending.size();
            break;
        }
    }
    // Takes what else has already arrived, so one call returns every complete line received so
    // far.
    drainArrived(*connection);

    const size_t lastLine = pending.rfind(kLineEnd);
    // pending "A\r\nB\r\nC" gives end 6: "A\r\nB\r\n" is returned and "C" kept; a buffer ending
    // with the password request is returned whole.
    size_t end = lastLine == std::string::npos ? 0 : lastLine + kLineEnd.size();
    if (ManagementSyntax::endsWithPasswordRequest(pending)) {
        end = pending.size();
    } else if (requestEnd > end) {
        end = requestEnd;
    }
    // What stays is a partial line; one already past kMaxLine would only grow, so the connection
    // is dropped now.
    if (pending.size() - end > kMaxLine) {
        dropOverlongLine(*connection);
    }
    std::string result = pending.substr(0, end);
    pending.erase(0, end);

    // OpenVPN's byte counts come every second for as long as the tunnel is up: they are
    // reported to the subscribers, not logged, so that an idle session adds nothing to the log.
    const std::string shown = withoutByteCounts(result);
    // A result made only of byte counts logs nothing.
    if (!shown.empty()) {
        api::ALogger::instance()->debug(category, "Read data from the socket: " + shown);
    }
    return result;
}

void BoostTcpSocketIO::disconnect() {
    boost::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(socketPointerMutex);
        // The swap hands the connection to one caller only; a second concurrent `disconnect` finds
        // null and returns.
        connection.swap(socket);
    }
    if (!connection) {
        return;
    }
    api::ALogger::instance()->info(category, "Disconnection...");
    // Ends a read blocked on another thread; a plain close would leave it blocked.
    boost::system::error_code ignored;
    connection->socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    // An operation still inside the socket closes it when it lets go of its reference.
    if (connection.use_count() == 1) {
        connection->socket.close();
    }
}

}  // namespace management
}  // namespace ostrel
