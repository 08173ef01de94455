#include "management/socketIO/BoostTcpSocketIO.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <typeinfo>

#include "api/ALogger.h"
#include "management/openvpn-mgmt/ManagementSyntax.h"

namespace ostrel {
namespace management {

boost::mutex m_mutex;

namespace {

const char* const kMissingSocket =
    "Cannot connect to the socket because it was reset or not created";
const std::string kLineEnd = "\r\n";

void throwMissingSocket() {
    throw boost::system::system_error(boost::asio::error::operation_aborted, kMissingSocket);
}

}  // namespace

BoostTcpSocketIO::BoostTcpSocketIO() : category(typeid(BoostTcpSocketIO).name()) {}

BoostTcpSocketIO::~BoostTcpSocketIO() {
    endpoints = boost::asio::ip::tcp::resolver::results_type();
    socket.reset();
}

boost::shared_ptr<BoostTcpSocketIO::Connection> BoostTcpSocketIO::current() {
    std::lock_guard<std::mutex> lock(socketPointerMutex);
    return socket;
}

void BoostTcpSocketIO::create(boost::asio::io_context& context, std::string host,
                              std::string port) {
    api::ALogger::instance()->info(category, "Creating the socket: " + host + ":" + port);
    disconnect();

    boost::mutex::scoped_lock lock(m_mutex);
    boost::shared_ptr<Connection> connection(new Connection(context));
    {
        std::lock_guard<std::mutex> pointerLock(socketPointerMutex);
        socket = connection;
    }
    connection->socket.open(boost::asio::ip::tcp::v4());
    connection->socket.set_option(boost::asio::socket_base::keep_alive(false));
    boost::asio::ip::tcp::resolver resolver(context);
    endpoints = resolver.resolve(host, port, boost::asio::ip::tcp::resolver::address_configured);
}

void BoostTcpSocketIO::connect() {
    boost::shared_ptr<Connection> connection = current();
    if (!connection) {
        throwMissingSocket();
    }
    boost::mutex::scoped_lock lock(m_mutex);
    std::string message = "Connecting to the endpoint: ";
    if (!endpoints.empty()) {
        message += endpoints.begin()->host_name();
    }
    api::ALogger::instance()->info(category, message);
    boost::asio::connect(connection->socket, endpoints);
}

size_t BoostTcpSocketIO::available() {
    boost::shared_ptr<Connection> connection = current();
    if (!connection) {
        throwMissingSocket();
    }
    boost::mutex::scoped_lock lock(m_mutex);
    const size_t amount = connection->socket.available();
    if (amount != 0) {
        api::ALogger::instance()->debug(category,
                                        "The available data amount: " + std::to_string(amount));
    }
    return amount;
}

size_t BoostTcpSocketIO::write(std::string data) {
    boost::mutex::scoped_lock lock(m_mutex);
    api::ALogger::instance()->debug(
        category, "Write data to the socket: " + ManagementSyntax::withoutPassword(data));
    boost::shared_ptr<Connection> connection = current();
    if (!connection) {
        throwMissingSocket();
    }
    return boost::asio::write(connection->socket, boost::asio::buffer(data));
}

void BoostTcpSocketIO::drainArrived(Connection& connection) {
    char buffer[4096];
    size_t waiting;
    while ((waiting = connection.socket.available()) > 0) {
        const size_t count = connection.socket.read_some(
            boost::asio::buffer(buffer, waiting < sizeof buffer ? waiting : sizeof buffer));
        connection.pending.append(buffer, count);
    }
}

std::string BoostTcpSocketIO::read() {
    boost::mutex::scoped_lock lock(m_mutex);
    boost::shared_ptr<Connection> connection = current();
    if (!connection) {
        throwMissingSocket();
    }
    char buffer[4096];
    while (connection->pending.find(kLineEnd) == std::string::npos) {
        boost::system::error_code error;
        const size_t count = connection->socket.read_some(boost::asio::buffer(buffer), error);
        if (error) {
            throw boost::system::system_error(error);
        }
        connection->pending.append(buffer, count);
    }
    drainArrived(*connection);

    const size_t end = connection->pending.rfind(kLineEnd) + kLineEnd.size();
    std::string result = connection->pending.substr(0, end);
    connection->pending.erase(0, end);

    api::ALogger::instance()->debug(category, "Read data from the socket: " + result);
    return result;
}

void BoostTcpSocketIO::disconnect() {
    boost::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(socketPointerMutex);
        connection.swap(socket);
    }
    if (!connection) {
        return;
    }
    api::ALogger::instance()->info(category, "Disconnection...");
    // Ends a read blocked on another thread; a plain close would leave it blocked.
    boost::system::error_code ignored;
    connection->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    // An operation still inside the socket closes it when it lets go of its reference.
    if (connection.use_count() == 1) {
        connection->socket.close();
    }
}

}  // namespace management
}  // namespace ostrel
