#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <string>

namespace ostrel {
namespace api {

// A TCP connection to the management interface.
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
};

}  // namespace api
}  // namespace ostrel
