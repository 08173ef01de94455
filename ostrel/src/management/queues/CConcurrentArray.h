#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/AConcurrentArray.h"

namespace ostrel {
namespace management {

// Lines of OpenVPN output waiting to be parsed. push, pop, getPreviousMessages and getSize
// hold the mutex for their whole run; empty and the bound accessors take no lock.
class CConcurrentArray : public api::AConcurrentArray {
public:
    // Throws std::invalid_argument for a zero bound.
    explicit CConcurrentArray(size_t maxSize);

    // A full array drops its oldest line (a vector push: as many as it adds) and logs it.
    void push(std::vector<std::string> lines) override;
    void push(std::string line) override;
    // The oldest line; an empty string when the array is empty.
    std::string pop() override;
    bool empty() override;
    // The oldest min(count, size) lines; a negative count means all of them.
    std::vector<std::string> getPreviousMessages(int count) override;
    int getSize() override;

private:
    void reportFull();

    std::string category;
    std::mutex mutex;
    std::vector<std::string> items;
};

}  // namespace management
}  // namespace ostrel
