#pragma once

// The loop behind a CFRunLoopRef and what it waits for; the layer's own, not the system's.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace fse::detail {

using Clock = std::chrono::steady_clock;

// Something a loop waits for. Every member is called on the thread that runs the loop.
class RunLoopSource {
public:
    virtual ~RunLoopSource() = default;
    // The descriptor whose input wakes the loop, -1 for none.
    virtual int descriptor() const = 0;
    // When the source must run even without input; nothing for never.
    virtual std::optional<Clock::time_point> deadline() const = 0;
    // Runs the source: `readable` tells whether its descriptor has input.
    virtual void perform(bool readable) = 0;
};

// One thread's loop. add, remove and stop may be called from any thread (they take the loop's
// lock briefly); run only on the loop's own thread.
class RunLoop {
public:
    RunLoop();  // throws std::system_error when no eventfd can be made
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    void add(const std::shared_ptr<RunLoopSource>& source);
    void remove(const RunLoopSource* source);
    void run();
    void stop();

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<RunLoopSource>> sources;
    bool stopRequested = false;
    int wakeFd = -1;
};

}  // namespace fse::detail
