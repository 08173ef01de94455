#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/AConcurrentArray.h"

namespace ostrel {
namespace management {

// Lines of OpenVPN output waiting to be parsed; never holds more than the bound. push, pop,
// getPreviousMessages and getSize hold the mutex for their whole run and never block otherwise;
// empty and the bound accessors take no lock.
class CConcurrentArray : public api::AConcurrentArray {
public:
    // Throws std::invalid_argument for a zero bound.
    explicit CConcurrentArray(size_t maxSize);

    // Drops the oldest lines that the push would take past the bound (of a longer vector only
    // its last lines stay) with one error line naming the oldest dropped line; a push into a
    // full array logs one even when it adds nothing.
    void push(std::vector<std::string> lines) override;
    void push(std::string line) override;
    // The oldest line; an empty string when the array is empty.
    std::string pop() override;
    bool empty() override;
    // The oldest min(count, size) lines; a negative count means all of them.
    std::vector<std::string> getPreviousMessages(int count) override;
    int getSize() override;

private:
    void reportFull(const std::string& oldestDropped);

    std::string category;
    std::mutex mutex;
    std::deque<std::string> items;  // oldest first; taken from the front in constant time
};

}  // namespace management
}  // namespace ostrel
