#include "management/queues/CConcurrentArray.h"

#include <algorithm>
#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {

CConcurrentArray::CConcurrentArray(size_t size)
    : api::AConcurrentArray(size), category(typeid(CConcurrentArray).name()) {}

// Called with the mutex held and the array not empty.
void CConcurrentArray::reportFull() {
    api::ALogger::instance()->error(
        category, "The array reached it max size. Removing first element - " + items.front());
}

void CConcurrentArray::push(std::vector<std::string> lines) {
    std::lock_guard<std::mutex> lock(mutex);
    if (items.size() >= maxSize) {
        reportFull();
        const size_t drop = std::min(lines.size(), items.size());
        items.erase(items.begin(), items.begin() + drop);
    }
    items.insert(items.end(), std::make_move_iterator(lines.begin()),
                 std::make_move_iterator(lines.end()));
}

void CConcurrentArray::push(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (items.size() >= maxSize) {
        reportFull();
        items.erase(items.begin());
    }
    items.push_back(std::move(line));
}

std::string CConcurrentArray::pop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (items.empty()) {
        return std::string();
    }
    std::string line = std::move(items.front());
    items.erase(items.begin());
    return line;
}

bool CConcurrentArray::empty() { return items.empty(); }

std::vector<std::string> CConcurrentArray::getPreviousMessages(int count) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = items.size();
    if (count >= 0) {
        n = std::min(n, static_cast<size_t>(count));
    }
    return std::vector<std::string>(items.begin(), items.begin() + n);
}

int CConcurrentArray::getSize() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(items.size());
}

}  // namespace management
}  // namespace ostrel
