#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>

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
    virtual std::string read() = 0;
    virtual void disconnect() = 0;
};

}  // namespace api
}  // namespace ostrel
