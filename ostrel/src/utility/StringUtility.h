#pragma once

#include <cstddef>
#include <string>

namespace ostrel {

class StringUtility {
public:
    // True when `part` occurs in `text`. Throws nothing.
    static bool stringContainsSubstring(std::string text, std::string part);
    // True when `part` occurs in `text` at `position` or later; false when `position` lies
    // beyond the end of `text`. Throws nothing.
    static bool stringContainsSubstring(std::string text, std::string part, size_t position);
};

}  // namespace ostrel
