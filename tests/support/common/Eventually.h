#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Asks `condition` again and again on the calling thread, pausing `pause` between the asks,
// until it holds or `timeout` has passed; returns its last answer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace testsupport
