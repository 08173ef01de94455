/*
 * Keeps the bound of the line array and refuses zero with std::invalid_argument.
 */
#include "api/AConcurrentArray.h"

#include <stdexcept>

namespace ostrel {
namespace api {

namespace {
const char* const kZeroBound = "AConcurrentArray size must be greater than zero";
}

// A zero size throws from the constructor here, so no object is made.
AConcurrentArray::AConcurrentArray(size_t size) : maxSize(1) { setMaxSize(size); }

void AConcurrentArray::setMaxSize(size_t size) {
    if (size == 0) {
        throw std::invalid_argument(kZeroBound);
    }
    maxSize = size;
}

size_t AConcurrentArray::getMaxSize() { return maxSize; }

}  // namespace api
}  // namespace ostrel
