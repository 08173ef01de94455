#pragma once

#include <cstdlib>

namespace testsupport {

// A fuzz target's check of a promise: a broken one aborts, which libFuzzer reports as a finding
// with the input that broke it. Any thread.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace testsupport
