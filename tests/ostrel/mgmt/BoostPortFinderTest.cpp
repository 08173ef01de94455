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

const unsigned kSeed = 4711;

// The nine candidates the finder tries after srand(kSeed); the generator is seeded again.
std::vector<uint16_t> candidates() {
    std::srand(kSeed);
    std::vector<uint16_t> ports;
    for (int i = 0; i < 9; ++i) {
        ports.push_back(static_cast<uint16_t>(std::rand() % 1000 + 20000));
    }
    std::srand(kSeed);
    return ports;
}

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

TEST_F(BoostPortFinderTest, TakesTheFirstCandidateWhenItIsFreeAndDoesNotHoldIt) {
    const std::vector<uint16_t> ports = candidates();
    const uint16_t found = finder.findFreePort();
    EXPECT_EQ(found, ports[0]);
    // Only tested: OpenVPN can listen on it at once.
    LoopbackListeners listeners;
    EXPECT_NO_THROW(listeners.hold(found));
}

TEST_F(BoostPortFinderTest, SkipsACandidateHeldOnLoopback) {
    const std::vector<uint16_t> ports = candidates();
    ASSERT_NE(ports[0], ports[1]);
    LoopbackListeners listeners;
    listeners.hold(ports[0]);
    candidates();
    EXPECT_EQ(finder.findFreePort(), ports[1]);
}

TEST_F(BoostPortFinderTest, ReportsNoPortWhenAllNineCandidatesAreHeld) {
    const std::vector<uint16_t> ports = candidates();
    LoopbackListeners listeners;
    for (uint16_t port : std::set<uint16_t>(ports.begin(), ports.end())) {
        listeners.hold(port);
    }
    candidates();
    EXPECT_EQ(finder.findFreePort(), 0);
}

TEST_F(BoostPortFinderTest, EveryPortFoundLiesIn20000To20999) {
    std::srand(kSeed);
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
