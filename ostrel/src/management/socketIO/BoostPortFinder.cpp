#include "management/socketIO/BoostPortFinder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <random>

namespace ostrel {
namespace management {

namespace {

const int portAttempts = 9;
const int firstPort = 20000;
const int portRange = 1000;

}  // namespace

uint16_t BoostPortFinder::findFreePort() {
    namespace ip = boost::asio::ip;
    // The system's random source: a local user must not know the port in advance.
    std::random_device source;
    std::uniform_int_distribution<int> pick(firstPort, firstPort + portRange - 1);
    for (int attempt = 0; attempt < portAttempts; ++attempt) {
        const uint16_t candidate = static_cast<uint16_t>(pick(source));
        // Destroyed at the end of the attempt: the port is tested, not held.
        boost::asio::io_context context;
        ip::tcp::acceptor acceptor(context);
        boost::system::error_code error;
        // Close-on-exec from the start: a program the host starts meanwhile must not hold it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        acceptor.assign(ip::tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
        } else {
            acceptor.bind(ip::tcp::endpoint(ip::address_v4::any(), candidate), error);
        }
        if (!error) {
            return candidate;
        }
    }
    return 0;
}

}  // namespace management
}  // namespace ostrel
