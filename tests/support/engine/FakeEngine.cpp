/*
 * Implements the test fakes declared beside it. Journal, Latch and Background are small
 * thread-safe helpers: a mutex-guarded list of entries, a one-way gate with a ten-second wait, and
 * a detached thread whose finish is reported through a shared promise.
 * FakeBuilder::ConstructObject puts a real channel, queue and command pool into the manager
 * together with the fakes, which all share one Journal, and registers a FakeCommand for each
 * number. journalPayloads only fills in bodies for commands already in `commands`, so it has
 * effect only after ConstructObject has run.
 */
#include "FakeEngine.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "api/CommandArgs.h"
#include "management/CNotificationChannel.h"
#include "management/commands/CCommandsPool.h"
#include "management/queues/CConcurrentQueue.h"
#include "management/socketIO/BoostPortFinder.h"

namespace testsupport {

void Journal::add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back(entry);
}

// Returns a copy, so the caller can walk it while other threads keep adding.
std::vector<std::string> Journal::entries() {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

bool Journal::contains(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(recorded.begin(), recorded.end(), entry) != recorded.end();
}

void Latch::open() {
    std::lock_guard<std::mutex> lock(mutex);
    isOpen = true;
    changed.notify_all();
}

bool Latch::waitOpen() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate form also returns true when open() came before the wait, and it rides out
    // spurious wakeups; the result is the latch state at the deadline.
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return isOpen; });
}

Background::Background(std::function<void()> operation)
    : done(std::make_shared<std::promise<void>>()), finished(done->get_future()) {
    // The thread holds its own reference to the promise, so setting it never touches this object.
    auto promise = done;
    std::thread([promise, operation] {
        operation();
        promise->set_value();
    }).detach();
}

Background::~Background() {
    // Waits up to ten seconds more before aborting; an operation that has already finished returns
    // at once.
    if (!finishedWithin(std::chrono::seconds(10))) {
        std::fprintf(stderr, "An operation still hangs: aborting the test program\n");
        std::abort();
    }
}

bool Background::finishedWithin(std::chrono::milliseconds limit) {
    return finished.wait_for(limit) == std::future_status::ready;
}

uint16_t FakePortFinder::findFreePort() {
    // Counted before either branch, so real searches are counted too.
    ++searches;
    if (searchReally) {
        return ostrel::management::BoostPortFinder().findFreePort();
    }
    return static_cast<uint16_t>(port.load());
}

void* FakeCommand::execute(void* payload) {
    // Counted and journaled before the body runs, so a body that throws still shows as a run.
    ++count;
    journal->add("command " + std::to_string(number));
    return body ? body(payload) : nullptr;
}

FakeBuilder::FakeBuilder(std::vector<int> numbers)
    : journal(std::make_shared<Journal>()), numbers(std::move(numbers)) {}

void FakeBuilder::ConstructObject(ostrel::management::VpnManager* manager) {
    if (withChannel) {
        channel = boost::make_shared<ostrel::management::CNotificationChannel>();
        notificationChannelOf(manager) = channel;
    }
    if (withQueue) {
        queue = boost::make_shared<ostrel::management::CConcurrentQueue>();
        commandsQueueOf(manager) = queue;
    }
    if (!withPool) {
        return;
    }
    auto pool = boost::make_shared<ostrel::management::CCommandsPool>();
    commandsPoolOf(manager) = pool;
    // A receiver needs the queue, so with withQueue false the manager gets none.
    if (queue) {
        receiver = boost::make_shared<FakeReceiver>(queue, journal);
        commandReceiverOf(manager) = receiver;
    }
    process = boost::make_shared<FakeProcessManager>(journal);
    processManagerOf(manager) = process;
    // The same finder the test holds, so the test can change `port` or `searchReally` after
    // construction.
    portFinderOf(manager) = ports;
    for (int number : numbers) {
        auto command = boost::make_shared<FakeCommand>(number, journal);
        commands[number] = command;
        // The number is taken directly as the CommandAction value the pool dispatches on.
        pool->registerCommand(command, static_cast<ostrel::api::CommandAction>(number));
    }
}

void FakeBuilder::journalPayloads() {
    using namespace ostrel::api;
    auto j = journal;
    auto set = [this](int number, std::function<void*(void*)> body) {
        // Numbers not registered by ConstructObject are skipped silently.
        if (commands.count(number)) {
            commands[number]->body = std::move(body);
        }
    };
    set(StartOpenVPNClient, [this, j](void* p) -> void* {
        // Read at each run, so a test may set launchFailure after calling journalPayloads.
        if (!launchFailure.empty()) {
            throw std::runtime_error(launchFailure);
        }
        auto* a = static_cast<StartArgs*>(p);
        // The bool goes through std::to_string as an integer, so a routing config ends the entry
        // in "|1".
        j->add("start " + a->workDir + "|" + a->openVpnPath + "|" + a->caCertName + "|" +
               a->configText + "|" + std::to_string(a->isConfigRouting));
        return nullptr;
    });
    set(StopOpenVPNClient, [j](void*) -> void* {
        j->add("stop");
        return nullptr;
    });
    set(ConnectToMgmt, [this, j](void* p) -> void* {
        auto* a = static_cast<ConnectArgs*>(p);
        j->add("connect " + a->userName + "|" + a->password);
        return this;
    });
    set(DisconnectFromMgmt, [j](void*) -> void* {
        j->add("disconnect");
        return nullptr;
    });
    set(OvpnProcCrashHandler, [j](void* p) -> void* {
        j->add(std::string("crash ") + static_cast<const char*>(p));
        return nullptr;
    });
    set(ConnectionFailureHandler, [j](void* p) -> void* {
        j->add(std::string("link failure ") + static_cast<const char*>(p));
        return nullptr;
    });
}

}  // namespace testsupport
