/*
 * Holds commands in a mutex-guarded FIFO with a size bound from the base class. A push into a full
 * queue logs the oldest command and drops from the front before appending.
 */
#include "management/queues/CConcurrentQueue.h"

#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {

CConcurrentQueue::CConcurrentQueue() : category(typeid(CConcurrentQueue).name()) {}

// Called with the mutex held and the queue not empty.
void CConcurrentQueue::reportFull() {
    api::ALogger::instance()->error(
        category, "The queue reached it max size. Removing first element - " + queue.front());
}

// The bound is checked once before adding: with 5 of 5 queued and 3 lines pushed, the 3 oldest are
// dropped and 5 remain.
void CConcurrentQueue::push(std::vector<std::string> lines) {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.size() >= maxSize) {
        reportFull();
        for (size_t i = 0; i < lines.size() && !queue.empty(); ++i) {
            queue.pop();
        }
    }
    for (std::string& line : lines) {
        queue.push(std::move(line));
    }
}

void CConcurrentQueue::push(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.size() >= maxSize) {
        reportFull();
        queue.pop();
    }
    queue.push(std::move(line));
}

// The front is moved out before pop, so the string is not copied.
std::string CConcurrentQueue::pop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) {
        return std::string();
    }
    std::string line = std::move(queue.front());
    queue.pop();
    return line;
}

bool CConcurrentQueue::empty() { return queue.empty(); }

}  // namespace management
}  // namespace ostrel
