/*
 * Exercises CNotificationChannel's delivery of state and traffic events: order, threads, lifetime
 * of the detail text, unsubscribing, throwing subscribers, destruction during delivery, the
 * in-flight budget, thread starts that fail, and awaitRaised. Recorder gathers calls from delivery
 * threads and lets the test wait for a count, with a five-second bound. Gate holds subscribers
 * until the test opens it, so a test can look at the channel while deliveries are still blocked.
 * settle gives a quiet window before asserting that something did not arrive.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EngineLogRecorder.h"
#include "Eventually.h"
#include "management/CNotificationChannel.h"

using ostrel::api::ENotificationTypes;
using ostrel::management::CNotificationChannel;

namespace {

// Collects what subscribers saw, from any thread, and lets the test wait for it.
class Recorder {
public:
    // One subscriber call: who was called, on which thread, and with what detail.
    struct Call {
        std::string who;
        std::thread::id thread;
        std::string detail;
    };

    // Notifies under the lock so a waitFor blocked on the count wakes up and sees the new call.
    void add(const std::string& who, const std::string& detail = "") {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({who, std::this_thread::get_id(), detail});
        changed.notify_all();
    }

    // The calls once there are at least `count` (or whatever came within five seconds).
    std::vector<Call> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // On timeout it returns fewer calls than asked, and the caller's size assertion reports it
        // instead of hanging.
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= count; });
        return calls;
    }

    // Takes a snapshot without waiting, for checking that nothing arrived.
    std::vector<Call> now() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
};

// A gate that subscribers wait at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        isOpen = true;
        changed.notify_all();
    }
    // Gives up after five seconds even if never opened, so a held subscriber cannot block a test
    // forever.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return isOpen; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool isOpen = false;
};

// A quiet window: time for a delivery that should not come, before checking that none came.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Subscribed back1, back2, front1, front2, they run front2, front1, back1, back2. Fronts go in
// newest first, backs in subscription order, all on one delivery thread.
TEST(ChannelTest, FrontSubscribersRunFirstOnOneThread) {
    Recorder recorder;
    CNotificationChannel channel;
    auto subscriber = [&recorder](const std::string& who) {
        return
            [&recorder, who](ENotificationTypes, const char* detail) { recorder.add(who, detail); };
    };
    channel.subscribe(subscriber("back1"), false);
    channel.subscribe(subscriber("back2"), false);
    channel.subscribe(subscriber("front1"), true);
    channel.subscribe(subscriber("front2"), true);

    channel.notifyStateChanges(ostrel::api::TunnelIpAssigned, "10.8.0.6");
    const auto calls = recorder.waitFor(4);
    ASSERT_EQ(calls.size(), 4u);
    const char* order[] = {"front2", "front1", "back1", "back2"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].who, order[i]);
        EXPECT_EQ(calls[i].detail, "10.8.0.6");
        EXPECT_EQ(calls[i].thread, calls[0].thread);
    }
    EXPECT_NE(calls[0].thread, std::this_thread::get_id()) << "never on the raiser's thread";
}

// Traffic subscribers run in subscription order, and both calls share one thread.
TEST(ChannelTest, TrafficSubscribersInOrderOnOneThread) {
    Recorder recorder;
    CNotificationChannel channel;
    channel.subscribe([&](int in, int out) {
        recorder.add("first", std::to_string(in) + "/" + std::to_string(out));
    });
    channel.subscribe([&](int in, int out) {
        recorder.add("second", std::to_string(in) + "/" + std::to_string(out));
    });
    channel.notifyTrafficStats(1234, 5678);
    const auto calls = recorder.waitFor(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].who, "first");
    EXPECT_EQ(calls[1].who, "second");
    EXPECT_EQ(calls[0].detail, "1234/5678");
    EXPECT_EQ(calls[1].detail, "1234/5678");
    EXPECT_EQ(calls[0].thread, calls[1].thread);
}

// The detail is overwritten and destroyed before the gate opens, yet the subscriber sees the
// original, so the channel must keep a copy of its own.
TEST(ChannelTest, RaiserDoesNotWaitAndDetailOutlivesIt) {
    Recorder recorder;
    Gate gate;
    CNotificationChannel channel;
    channel.subscribe(
        [&](ENotificationTypes type, const char* detail) {
            gate.pass();  // the raiser's string is gone by now
            recorder.add(std::to_string(type), detail);
        },
        false);
    {
        std::string detail(300, 'x');  // too long for the small-string buffer
        detail += "end";
        channel.notifyStateChanges(ostrel::api::DnsServersPushed, detail);
        detail.assign(303, '?');
    }
    EXPECT_TRUE(recorder.now().empty()) << "the subscriber was called on the raiser's thread";
    gate.open();
    const auto calls = recorder.waitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    // who is the type number, and DnsServersPushed arrives as 10.
    EXPECT_EQ(calls[0].who, "10");
    EXPECT_EQ(calls[0].detail, std::string(300, 'x') + "end");
}

// Unsubscribing null or an already removed handle changes nothing. Handles differ across both
// kinds of subscriber.
TEST(ChannelTest, UnsubscribeStopsOnlyThatSubscriber) {
    Recorder recorder;
    CNotificationChannel channel;
    void* first = channel.subscribe([&](int, int) { recorder.add("first"); });
    void* second =
        channel.subscribe([&](ENotificationTypes, const char*) { recorder.add("second"); }, false);
    void* third = channel.subscribe([&](int, int) { recorder.add("third"); });
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);

    channel.unsubscribe(nullptr);
    channel.unsubscribe(first);
    channel.unsubscribe(first);  // already gone: nothing else changes

    channel.notifyTrafficStats(1, 2);
    channel.notifyStateChanges(ostrel::api::MgmtConnected, "");
    // Waits for the two expected calls, then gives the removed subscriber time to show up wrongly.
    recorder.waitFor(2);
    settle();
    std::vector<std::string> seen;
    for (const auto& call : recorder.now()) seen.push_back(call.who);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"second", "third"}));
}

// The exception from the first subscriber must not stop the second.
TEST(ChannelTest, ThrowingSubscriberDoesNotStopTheOthers) {
    Recorder recorder;
    CNotificationChannel channel;
    channel.subscribe([](ENotificationTypes, const char*) { throw std::runtime_error("boom"); },
                      false);
    channel.subscribe([&](ENotificationTypes, const char*) { recorder.add("after"); }, false);
    channel.notifyStateChanges(ostrel::api::ConnectionLost, "");
    EXPECT_EQ(recorder.waitFor(1).size(), 1u);
}

// Every delivery blocks in its first subscriber; the channel is then destroyed while all of them
// are held.
TEST(ChannelTest, DestroyWhileDeliveriesRun) {
    Recorder recorder;
    Gate gate;
    auto channel = std::make_unique<CNotificationChannel>();
    channel->subscribe(
        [&](ENotificationTypes, const char* detail) {
            recorder.add("entered", detail);
            gate.pass();
            recorder.add("left", detail);  // the text is still valid here
        },
        false);
    channel->subscribe([&](ENotificationTypes, const char*) { recorder.add("late"); }, false);
    channel->subscribe([&](int, int) {
        gate.pass();
        recorder.add("traffic");
    });
    for (int i = 0; i < 8; ++i) {
        channel->notifyStateChanges(ostrel::api::RouteAdded, "dst=10.0.0." + std::to_string(i));
        channel->notifyTrafficStats(i, i);
    }
    // Eight calls are the eight state deliveries entering; traffic subscribers block at the gate
    // before recording anything.
    recorder.waitFor(8);
    channel.reset();
    gate.open();
    settle();

    size_t entered = 0, left = 0, late = 0;
    for (const auto& call : recorder.now()) {
        entered += call.who == "entered";
        left += call.who == "left";
        late += call.who == "late";
    }
    // Every held subscriber finishes with its detail intact, but the later subscriber of the same
    // events is never called.
    EXPECT_EQ(entered, 8u);
    EXPECT_EQ(left, 8u);
    EXPECT_EQ(late, 0u) << "subscribers must not be called after the channel is gone";
}

// Counts the subscriber calls running at once and the most seen, from any thread.
struct InFlight {
    // now counts calls running at once, peak the most ever seen together, and calls every call
    // started.
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    std::atomic<int> calls{0};

    void enter() {
        ++calls;
        const int current = ++now;
        int seen = peak;
        // Raises peak only when current is larger. A failed exchange reloads seen, so with now 3
        // and peak 2 the loop ends with peak 3.
        while (current > seen && !peak.compare_exchange_weak(seen, current)) {
        }
    }
    void leave() { --now; }
};

// Counts Error lines whose message begins with the drop text.
size_t droppedLines(const testsupport::EngineLogRecorder& log) {
    size_t n = 0;
    for (const auto& line : log.lines()) {
        n += line.level == testsupport::EngineLogRecorder::Error &&
             line.message.find("The notification was dropped (") == 0;
    }
    return n;
}

// A subscriber slower than the raiser: deliveries beyond the budget are dropped with a log
// line instead of starting a thread each; state changes have a budget of their own.
TEST(ChannelTest, DeliveriesInFlightStayBoundedAndTheRestAreDroppedWithALogLine) {
    // Only cMaxDeliveries traffic deliveries may block at once; the rest of the 1000 must each be
    // dropped with a log line.
    testsupport::EngineLogRecorder log;
    Gate gate;
    InFlight traffic;
    Recorder states;
    CNotificationChannel channel;
    channel.subscribe([&](int, int) {
        traffic.enter();
        gate.pass();
        traffic.leave();
    });
    channel.subscribe([&](ENotificationTypes, const char* detail) { states.add("state", detail); },
                      false);
    const int raised = 1000;
    for (int i = 0; i < raised; ++i) {
        channel.notifyTrafficStats(i, i);
    }
    const int bound = CNotificationChannel::cMaxDeliveries;
    ASSERT_TRUE(testsupport::eventually([&] { return traffic.calls == bound; }));
    // With the budget reported as 128, 1000 raised traffic events leave 872 logged drops.
    EXPECT_EQ(droppedLines(log), static_cast<size_t>(raised - bound));
    EXPECT_TRUE(
        log.anyHolds("The notification was dropped (128 deliveries of its kind are in "
                     "flight): traffic 999,999"));

    // Raised while the traffic budget is exhausted; it must still be delivered, since state
    // changes have a budget of their own.
    channel.notifyStateChanges(ostrel::api::OvpnProcessExited, "4242");
    EXPECT_EQ(states.waitFor(1).size(), 1u) << "a state change must not wait for traffic";

    gate.open();
    ASSERT_TRUE(testsupport::eventually([&] { return traffic.now == 0; }));
    // At the peak exactly the budget ran together, never more.
    EXPECT_EQ(traffic.peak, bound);
    channel.notifyTrafficStats(1, 2);
    EXPECT_TRUE(testsupport::eventually([&] { return traffic.calls == bound + 1; }))
        << "the budget must come back once deliveries end";
}

// Thread stacks larger than the address space can hold: every thread start fails.
class NoThreadCanStart {
public:
    // Saves the default thread attributes, then makes a 2^46-byte stack the default so that every
    // pthread_create fails. The destructor restores the saved default.
    NoThreadCanStart() {
        pthread_getattr_default_np(&saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 46);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~NoThreadCanStart() {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }

private:
    pthread_attr_t saved;
};

// While no thread can start, both notifications must return without throwing and each must be
// dropped with a log line.
TEST(ChannelTest, AThreadThatCannotStartDropsOnlyThatEvent) {
    testsupport::EngineLogRecorder log;
    Recorder recorder;
    CNotificationChannel channel;
    channel.subscribe(
        [&](ENotificationTypes, const char* detail) { recorder.add("state", detail); }, false);
    channel.subscribe([&](int, int) { recorder.add("traffic"); });
    {
        NoThreadCanStart noThreads;
        EXPECT_NO_THROW(channel.notifyStateChanges(ostrel::api::RouteAdded, "lost"));
        EXPECT_NO_THROW(channel.notifyTrafficStats(1, 2));
    }
    EXPECT_EQ(droppedLines(log), 2u) << log.dump();
    EXPECT_TRUE(log.anyHolds("(no thread can be started: "));
    channel.notifyStateChanges(ostrel::api::RouteAdded, "delivered");
    const auto calls = recorder.waitFor(1);
    settle();
    // Exactly one call: the dropped "lost" event never arrives later.
    ASSERT_EQ(recorder.now().size(), 1u);
    EXPECT_EQ(calls[0].detail, "delivered");
}

}  // namespace

// awaitRaised waits for deliveries to begin, not to end: it returns while every subscriber is
// held, also when called from inside a delivery (a stop made by a subscriber).
TEST(ChannelTest, AwaitRaisedDoesNotWaitForHeldSubscribers) {
    // Subscribers block on a shared future until release is set, so every delivery stays held
    // while awaitRaised is called.
    Recorder recorder;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    CNotificationChannel channel;
    channel.subscribe(
        [&](ENotificationTypes, const char*) {
            // awaitRaised called from inside a delivery must return, or this subscriber would
            // never record "state".
            channel.awaitRaised();
            recorder.add("state");
            released.wait();
            recorder.add("done");
        },
        false);
    channel.subscribe([&](int, int) {
        recorder.add("traffic");
        released.wait();
        recorder.add("done");
    });
    for (int i = 0; i < 8; ++i) {
        channel.notifyStateChanges(ostrel::api::RouteAdded, std::to_string(i));
        channel.notifyTrafficStats(i, i);
    }
    std::atomic<bool> returned{false};
    // An outside thread calls awaitRaised while all sixteen deliveries are held.
    std::thread waiting([&] {
        channel.awaitRaised();
        returned = true;
    });
    EXPECT_TRUE(testsupport::eventually([&] { return returned.load(); }))
        << "awaitRaised waited for the held subscribers";
    // Sixteen first entries are eight "state" and eight "traffic", each written after its
    // subscriber's wait point.
    EXPECT_EQ(recorder.waitFor(16).size(), 16u) << "a subscriber's own awaitRaised did not return";
    release.set_value();
    waiting.join();
    // Thirty-two entries: each of the sixteen subscribers also adds "done" once released.
    EXPECT_EQ(recorder.waitFor(32).size(), 32u);  // no delivery outlives what it uses
}
