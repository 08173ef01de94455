#pragma once

// Small stand-ins for the components the manager drives, and a builder that wires them into a
// real VpnManager together with the real channel, queue and command pool.

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "api/ACommand.h"
#include "api/ACommandReceiver.h"
#include "api/APortFinder.h"
#include "api/AProcessManager.h"
#include "management/VpnManager.h"
#include "management/VpnManagerBuilder.h"

namespace testsupport {

// Keeps the order of what happened across the fakes and the test, from any thread.
class Journal {
public:
    void add(const std::string& entry);
    std::vector<std::string> entries();
    bool contains(const std::string& entry);

private:
    std::mutex mutex;
    std::vector<std::string> recorded;
};

// A latch a fake waits at until the test opens it.
class Latch {
public:
    void open();
    // False when it stayed closed for ten seconds, so a broken test fails instead of hanging.
    bool waitOpen();

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool isOpen = false;
};

// Runs an operation on a thread of its own. A test that leaves it still running after ten more
// seconds aborts the test program: a hang becomes a failure.
class Background {
public:
    explicit Background(std::function<void()> operation);
    ~Background();
    bool finishedWithin(std::chrono::milliseconds limit);

private:
    std::shared_ptr<std::promise<void>> done;
    std::future<void> finished;
};

class FakeProcessManager : public ostrel::api::AProcessManager {
public:
    explicit FakeProcessManager(std::shared_ptr<Journal> journal) : journal(journal) {}
    ~FakeProcessManager() override { journal->add("process manager destroyed"); }

    void start(std::string) override {}
    void wait() override {}
    bool running() override { return isRunning; }
    void stop() override { isRunning = false; }
    int exitCode() override { return 0; }
    int id() override { return pid; }
    boost::signals2::connection subscribeOnLogStreaming(
        ostrel::api::LogStreamingCallback& callback) override {
        return lines.connect(callback);
    }

    std::atomic<bool> isRunning{false};
    std::atomic<int> pid{4242};
    boost::signals2::signal<void(const char*)> lines;

private:
    std::shared_ptr<Journal> journal;
};

class FakeReceiver : public ostrel::api::ACommandReceiver {
public:
    FakeReceiver(boost::shared_ptr<ostrel::api::AConcurrentQueue> queue,
                 std::shared_ptr<Journal> journal)
        : ACommandReceiver(queue), journal(journal) {}

    void start() override { journal->add("receiver start"); }
    void stop() override { journal->add("receiver stop"); }

private:
    std::shared_ptr<Journal> journal;
};

// Reports `port` (0: no free port) or, with `searchReally` set, runs the engine's real search;
// counts the searches. Any thread.
class FakePortFinder : public ostrel::api::APortFinder {
public:
    uint16_t findFreePort() override;

    std::atomic<int> port{20345};
    std::atomic<bool> searchReally{false};
    std::atomic<int> searches{0};
};

// The real engine, but with the port search of `ports` (which its start must not need).
class RealEngineBuilder : public ostrel::management::VpnManagerBuilder {
public:
    explicit RealEngineBuilder(boost::shared_ptr<FakePortFinder> ports) : ports(ports) {}

protected:
    boost::shared_ptr<ostrel::api::APortFinder> newPortFinder() override { return ports; }

private:
    boost::shared_ptr<FakePortFinder> ports;
};

// Records each run in the journal as "command N" and then runs `body`, if any.
class FakeCommand : public ostrel::api::ACommand {
public:
    FakeCommand(int number, std::shared_ptr<Journal> journal) : number(number), journal(journal) {}

    void* execute(void* payload) override;

    int runs() { return count; }

    std::function<void*(void*)> body;

private:
    const int number;
    std::shared_ptr<Journal> journal;
    std::atomic<int> count{0};
};

// Fills a manager with the real channel, queue and pool and the fakes above; registers a
// FakeCommand under each number in `numbers`.
class FakeBuilder : public ostrel::management::VpnManagerBuilder {
public:
    explicit FakeBuilder(std::vector<int> numbers = {0, 1, 2, 3, 4, 5, 8});

    void ConstructObject(ostrel::management::VpnManager* manager) override;

    // Makes the commands journal their payloads: "start " workDir|openVpnPath|caCertName|
    // configText|isConfigRouting, "stop", "connect " userName|password (and return a worker
    // stand-in), "disconnect", "crash " detail, "link failure " detail. With `launchFailure`
    // set, the start command throws std::runtime_error with it instead.
    void journalPayloads();
    std::string launchFailure;

    std::shared_ptr<Journal> journal;
    std::vector<int> numbers;
    // Filled by ConstructObject; the test keeps them after the manager is gone.
    boost::shared_ptr<ostrel::api::ANotificationChannel> channel;
    boost::shared_ptr<ostrel::api::AConcurrentQueue> queue;
    boost::shared_ptr<FakeReceiver> receiver;
    boost::shared_ptr<FakeProcessManager> process;
    boost::shared_ptr<FakePortFinder> ports = boost::make_shared<FakePortFinder>();
    std::map<int, boost::shared_ptr<FakeCommand>> commands;
    // Set to false to leave a component out, for the constructor's checks.
    bool withChannel = true, withQueue = true, withPool = true;
};

}  // namespace testsupport
