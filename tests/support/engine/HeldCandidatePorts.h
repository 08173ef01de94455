#pragma once

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <memory>
#include <vector>

namespace fakes {

// Holds, until destroyed, every port that the engine's next port search will try (in the
// network namespace of the constructing thread): the C library's generator is re-seeded,
// replayed for the nine candidates and re-seeded again.
class HeldCandidatePorts {
public:
    HeldCandidatePorts() {
        const unsigned seed = static_cast<unsigned>(::getpid()) * 7919u + 17u;
        std::srand(seed);
        namespace ip = boost::asio::ip;
        for (int i = 0; i < 9; ++i) {
            const unsigned short port = static_cast<unsigned short>(std::rand() % 1000 + 20000);
            auto acceptor = std::make_unique<ip::tcp::acceptor>(context);
            boost::system::error_code error;
            acceptor->open(ip::tcp::v4(), error);
            acceptor->bind(ip::tcp::endpoint(ip::address_v4::any(), port), error);
            // A port someone else holds already is just as unavailable.
            if (!error) {
                acceptor->listen(1, error);
            }
            held.push_back(std::move(acceptor));
        }
        std::srand(seed);
    }

private:
    boost::asio::io_context context;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> held;
};

}  // namespace fakes
