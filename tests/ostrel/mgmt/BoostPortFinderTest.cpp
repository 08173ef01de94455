// The real search for a free management port, in a network namespace of its own so that no
// other program's ports take part.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "NetNamespace.h"
#include "Shell.h"
#include "management/socketIO/BoostPortFinder.h"

using ostrel::management::BoostPortFinder;
using testsupport::NetNamespace;

namespace {

namespace ip = boost::asio::ip;

const int kFirst = 20000;
const int kRange = 1000;

// Listeners on 127.0.0.1, the address OpenVPN's management interface binds.
class LoopbackListeners {
public:
    void hold(uint16_t port) {
        auto acceptor = std::make_unique<ip::tcp::acceptor>(context);
        acceptor->open(ip::tcp::v4());
        acceptor->bind(ip::tcp::endpoint(ip::address_v4::loopback(), port));
        acceptor->listen(1);
        held.push_back(std::move(acceptor));
    }

private:
    boost::asio::io_context context;
    std::vector<std::unique_ptr<ip::tcp::acceptor>> held;
};

class BoostPortFinderTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NET_ADMIN();
        ns = std::make_unique<NetNamespace>("pf");
        inside = std::make_unique<NetNamespace::Enter>(*ns);
    }
    void TearDown() override {
        inside.reset();
        ns.reset();
    }

    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<NetNamespace::Enter> inside;
    BoostPortFinder finder;
};

TEST_F(BoostPortFinderTest, FindsAFreePortAndDoesNotHoldIt) {
    const uint16_t found = finder.findFreePort();
    ASSERT_NE(found, 0);
    // Only tested: OpenVPN can listen on it at once.
    LoopbackListeners listeners;
    EXPECT_NO_THROW(listeners.hold(found));
}

// The candidates come from the system's random source: seeding the C library's generator does
// not make them repeat, and the finder leaves that generator's sequence alone.
TEST_F(BoostPortFinderTest, CandidatesAreNotTheCLibrarySequence) {
    auto draw = [this] {
        std::srand(4711);
        std::vector<uint16_t> ports;
        for (int i = 0; i < 20; ++i) {
            ports.push_back(finder.findFreePort());
        }
        return ports;
    };
    const std::vector<uint16_t> first = draw();
    const std::vector<uint16_t> second = draw();
    EXPECT_NE(first, second) << "the same seed gave the same ports";
    std::vector<uint16_t> fromRand;
    std::srand(4711);
    for (int i = 0; i < 20; ++i) {
        fromRand.push_back(static_cast<uint16_t>(std::rand() % kRange + kFirst));
    }
    EXPECT_NE(first, fromRand);
    std::srand(4711);
    const int expected = std::rand();
    std::srand(4711);
    finder.findFreePort();
    EXPECT_EQ(std::rand(), expected) << "the finder used rand()";
}

TEST_F(BoostPortFinderTest, SkipsPortsHeldOnLoopback) {
    LoopbackListeners listeners;
    for (int port = kFirst; port < kFirst + kRange; port += 2) {
        listeners.hold(static_cast<uint16_t>(port));
    }
    int found = 0;
    for (int i = 0; i < 50; ++i) {
        const uint16_t port = finder.findFreePort();
        if (port != 0) {
            EXPECT_EQ(port % 2, 1) << port << " is held";
            ++found;
        }
    }
    EXPECT_GT(found, 0) << "half the range is free";
}

TEST_F(BoostPortFinderTest, ReportsNoPortWhenTheWholeRangeIsHeld) {
    LoopbackListeners listeners;
    for (int port = kFirst; port < kFirst + kRange; ++port) {
        listeners.hold(static_cast<uint16_t>(port));
    }
    EXPECT_EQ(finder.findFreePort(), 0);
}

TEST_F(BoostPortFinderTest, EveryPortFoundLiesIn20000To20999) {
    std::set<uint16_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const uint16_t port = finder.findFreePort();
        ASSERT_GE(port, 20000);
        ASSERT_LE(port, 20999);
        seen.insert(port);
    }
    // The whole range is used, not a few fixed ports.
    EXPECT_GT(seen.size(), 800u);
}

}  // namespace
