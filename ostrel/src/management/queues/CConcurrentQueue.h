#pragma once

#include <deque>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "api/AConcurrentQueue.h"

namespace ostrel {
namespace management {

// Management commands waiting for the worker. push and pop hold the mutex; empty and the
// bound accessors take no lock. Shared by the console reader, the manager's callers and
// the worker.
class CConcurrentQueue : public api::AConcurrentQueue {
public:
    CConcurrentQueue();

    // A full queue drops its oldest command (a vector push: as many as it adds) and logs it.
    void push(std::vector<std::string> lines) override;
    void push(std::string line) override;
    // The oldest command; an empty string when the queue is empty.
    std::string pop() override;
    bool empty() override;

private:
    void reportFull();

    std::string category;
    std::mutex mutex;
    std::queue<std::string, std::deque<std::string>> queue;
};

}  // namespace management
}  // namespace ostrel
