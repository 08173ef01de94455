#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <string>

namespace ostrel {
namespace api {

// A connection to the management interface: a unix socket, or TCP.
class ASocketIOHandler {
public:
    virtual ~ASocketIOHandler() {}

    virtual void create(boost::asio::io_context& context, std::string host, std::string port) = 0;
    virtual void connect() = 0;
    // Bytes that can be read without blocking.
    virtual size_t available() = 0;
    // Bytes sent.
    virtual size_t write(std::string data) = 0;
    // Like `write`, for a text that must never be logged.
    virtual size_t writeSecret(std::string data) = 0;
    // Complete lines; also OpenVPN's management password prompt, which ends without a line end.
    virtual std::string read() = 0;
    virtual void disconnect() = 0;
    // The process id of the connected peer, as the kernel tells it for a unix socket; -1 when
    // it cannot be told (no connection, or not a unix socket).
    virtual int peerProcessId() { return -1; }
    // Blocks until the connection has bytes to read (or its end to report), `wakeFd` (-1 for
    // none) becomes readable, or `timeoutMs` passed; true when the connection is readable. This
    // default knows no connection: it waits for `wakeFd` or the time only.
    virtual bool waitReadable(int timeoutMs, int wakeFd);
};

}  // namespace api
}  // namespace ostrel
