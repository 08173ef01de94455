#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel {
namespace api {

// Bounded first-in first-out queue of management commands.
class AConcurrentQueue {
public:
    AConcurrentQueue() : maxSize(100) {}
    virtual ~AConcurrentQueue() {}

    // Neither bound accessor takes a lock. A zero bound is ignored.
    virtual void setMaxSize(size_t size) {
        if (size != 0) {
            maxSize = size;
        }
    }
    virtual size_t getMaxSize() { return maxSize; }

    virtual void push(std::vector<std::string> lines) = 0;
    virtual void push(std::string line) = 0;
    virtual std::string pop() = 0;
    virtual bool empty() = 0;

protected:
    size_t maxSize;
};

}  // namespace api
}  // namespace ostrel
