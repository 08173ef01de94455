/*
 * Checks that the abstract broker, worker and receiver constructors reject each null dependency
 * with an exception that names the missing interface, and that they accept a complete set. Small
 * subclasses inherit the base constructors, so each table row builds one object inside a lambda.
 * The message from constructionError is compared with the row's expected text, or "(no
 * exception)". When both dependencies are null, the expected text names the first parameter. A
 * final worker checks that its getters return the pointers it was built with.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <stdexcept>
#include <string>

#include "Construction.h"
#include "api/ACommandReceiver.h"
#include "api/AServerBroker.h"
#include "api/AVpnWorker.h"
#include "management/CNotificationChannel.h"
#include "management/queues/CConcurrentQueue.h"

using namespace ostrel::api;
using boost::shared_ptr;

namespace {

// The smallest concrete forms of the abstract components, to reach their constructors.
struct Socket : ASocketIOHandler {
    // The I/O overrides do nothing, and the writes report the whole input as written, so the
    // object serves only as a non-null socket dependency.
    void create(boost::asio::io_context&, std::string, std::string) override {}
    void connect() override {}
    size_t available() override { return 0; }
    size_t write(std::string data) override { return data.size(); }
    size_t writeSecret(std::string data) override { return data.size(); }
    std::string read() override { return ""; }
    void disconnect() override {}
};

struct Broker : AServerBroker {
    using AServerBroker::AServerBroker;
    void disonnect() override {}
    bool connect(std::string, std::string, std::string) override { return false; }
    bool authorize(std::string, std::string) override { return false; }
    bool reAuthorize(std::string, std::string) override { return false; }
    bool checkConnection() override { return false; }
    std::string handleIncomingMessages() override { return ""; }
    std::string processCommand(std::string) override { return ""; }
};

struct Worker : AVpnWorker {
    using AVpnWorker::AVpnWorker;
    void wait() override {}
    void run() override {}
    void stop() override {}
};

struct Receiver : ACommandReceiver {
    using ACommandReceiver::ACommandReceiver;
    void start() override {}
    void stop() override {}
};

using testsupport::constructionError;

TEST(ComponentInterfacesTest, NullDependenciesAreNamed) {
    const shared_ptr<ASocketIOHandler> socket = boost::make_shared<Socket>();
    const shared_ptr<ANotificationChannel> channel =
        boost::make_shared<ostrel::management::CNotificationChannel>();
    const shared_ptr<AConcurrentQueue> queue =
        boost::make_shared<ostrel::management::CConcurrentQueue>();
    // Built once from the complete socket and channel so that the worker rows have a valid broker;
    // the broker rows build their own.
    const shared_ptr<AServerBroker> broker = boost::make_shared<Broker>(socket, channel);

    const struct {
        const char* name;
        std::function<void()> construct;
        std::string expected;
    } cases[] = {
        {"broker without socket",
         [&] {
             // Each lambda builds a temporary that is destroyed at once; only whether the
             // constructor throws, and with what message, matters.
             Broker{nullptr, channel};
         },
         "The ASocketIOHandler instance can not be NULL"},
        {"broker without either",
         [&] {
             // With both null the socket is named, so the socket must be checked before the
             // channel; the worker rows expect the same order for broker and queue.
             Broker{nullptr, nullptr};
         },
         "The ASocketIOHandler instance can not be NULL"},
        {"broker without channel",
         [&] {
             Broker{socket, nullptr};
         },
         "The ANotificationChannel instance can not be NULL"},
        {"worker without broker",
         [&] {
             Worker{nullptr, queue};
         },
         "The AServerBroker instance can not be NULL"},
        {"worker without either",
         [&] {
             Worker{nullptr, nullptr};
         },
         "The AServerBroker instance can not be NULL"},
        {"worker without queue",
         [&] {
             Worker{broker, nullptr};
         },
         "The AConcurrentQueue instance can not be NULL"},
        {"receiver without queue", [&] { Receiver{nullptr}; },
         "The AConcurrentQueue instance can not be NULL"},
        {"complete broker",
         [&] {
             Broker{socket, channel};
         },
         "(no exception)"},
        {"complete worker",
         [&] {
             Worker{broker, queue};
         },
         "(no exception)"},
        {"complete receiver", [&] { Receiver{queue}; }, "(no exception)"},
    };
    for (const auto& c : cases) {
        // The row name is streamed so a failure shows which row broke.
        EXPECT_EQ(constructionError(c.construct), c.expected) << c.name;
    }

    // The getters return raw pointers, so they are compared with get() of the shared pointers
    // passed in.
    Worker worker(broker, queue);
    EXPECT_EQ(worker.getServerBroker(), broker.get());
    EXPECT_EQ(worker.getSharedQueue(), queue.get());
}

}  // namespace
