/*
 * Tests for a substring with std::string::find; the two-argument form searches from position 0.
 */
#include "utility/StringUtility.h"

namespace ostrel {

bool StringUtility::stringContainsSubstring(std::string text, std::string part) {
    return stringContainsSubstring(std::move(text), std::move(part), 0);
}

bool StringUtility::stringContainsSubstring(std::string text, std::string part, size_t position) {
    return text.find(part, position) != std::string::npos;
}

}  // namespace ostrel
