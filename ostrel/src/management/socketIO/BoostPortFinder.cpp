#include "management/socketIO/BoostPortFinder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

namespace ostrel {
namespace management {

namespace {

const int portAttempts = 9;
const int firstPort = 20000;
const int portRange = 1000;

}  // namespace

uint16_t BoostPortFinder::findFreePort() {
    namespace ip = boost::asio::ip;
    for (int attempt = 0; attempt < portAttempts; ++attempt) {
        const uint16_t candidate = static_cast<uint16_t>(std::rand() % portRange + firstPort);
        // Destroyed at the end of the attempt: the port is tested, not held.
        boost::asio::io_context context;
        ip::tcp::acceptor acceptor(context);
        boost::system::error_code error;
        acceptor.open(ip::tcp::v4(), error);
        if (!error) {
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
