/*
 * Keeps OpenVPN output lines in a deque capped at the base class's maxSize, oldest first. On
 * overflow it trims from the front and logs one error per overflowing push. Readers either pop one
 * line or copy the oldest few without removing them.
 */
#include "management/queues/CConcurrentArray.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {

// The logger category is typeid's name for the class, whose text is implementation-defined.
CConcurrentArray::CConcurrentArray(size_t size)
    : api::AConcurrentArray(size), category(typeid(CConcurrentArray).name()) {}

// Called with the mutex held.
void CConcurrentArray::reportFull(const std::string& oldestDropped) {
    api::ALogger::instance()->error(
        category, "The array reached it max size. Removing first element - " + oldestDropped);
}

void CConcurrentArray::push(std::vector<std::string> lines) {
    std::lock_guard<std::mutex> lock(mutex);
    // Example with a bound of 5 and 4 lines held: pushing 3 gives an excess of 2, taken from the
    // held lines. Pushing 8 gives an excess of 7, so all 4 held lines go and the vector's first 3
    // are skipped, leaving its last 5.
    const size_t bound = maxSize;
    const size_t total = items.size() + lines.size();
    if (total <= bound) {
        if (items.size() >= bound) {
            reportFull(items.front());  // full, and an empty vector added nothing
        }
        items.insert(items.end(), std::make_move_iterator(lines.begin()),
                     std::make_move_iterator(lines.end()));
        return;
    }
    size_t excess = total - bound;
    // The log comes before erasing so it can name the oldest dropped line; with nothing held, that
    // is the vector's first line.
    reportFull(items.empty() ? lines.front() : items.front());
    const size_t fromItems = std::min(excess, items.size());
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(fromItems));
    excess -= fromItems;
    // What is left to drop comes from the front of the vector itself.
    items.insert(items.end(),
                 std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(excess)),
                 std::make_move_iterator(lines.end()));
}

void CConcurrentArray::push(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    // A single push drops at most one line, so the size never passes the bound.
    if (items.size() >= maxSize) {
        reportFull(items.front());
        items.pop_front();
    }
    items.push_back(std::move(line));
}

std::string CConcurrentArray::pop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (items.empty()) {
        return std::string();
    }
    std::string line = std::move(items.front());
    items.pop_front();
    return line;
}

bool CConcurrentArray::empty() { return items.empty(); }

// The result is a copy, and the lines stay queued.
std::vector<std::string> CConcurrentArray::getPreviousMessages(int count) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = items.size();
    if (count >= 0) {
        n = std::min(n, static_cast<size_t>(count));
    }
    return std::vector<std::string>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
}

int CConcurrentArray::getSize() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(items.size());
}

}  // namespace management
}  // namespace ostrel
