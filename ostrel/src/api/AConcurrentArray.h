#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel {
namespace api {

// Bounded array of text lines; a push into a full array drops the oldest lines.
class AConcurrentArray {
public:
    // Throws std::invalid_argument for a zero bound.
    explicit AConcurrentArray(size_t maxSize);
    virtual ~AConcurrentArray() {}

    // Neither bound accessor takes a lock. A zero bound throws and keeps the old one.
    virtual void setMaxSize(size_t size);
    virtual size_t getMaxSize();

    virtual void push(std::vector<std::string> lines) = 0;
    virtual void push(std::string line) = 0;
    virtual std::string pop() = 0;
    virtual bool empty() = 0;
    virtual std::vector<std::string> getPreviousMessages(int count) = 0;
    virtual int getSize() = 0;

protected:
    size_t maxSize;
};

}  // namespace api
}  // namespace ostrel
