/*
 * Converts a prefix length to a dotted IPv4 mask by shifting an all-ones word left.
 */
#include "utility/NetworkUtility.h"

#include <cstdint>
#include <stdexcept>

namespace ostrel {

std::string NetworkUtility::convertMaskSuffixToMask(std::string& suffix) {
    if (suffix.empty()) {
        throw std::invalid_argument("Suffix is empty");
    }
    const int value = std::stoi(suffix);
    // A negative value wraps to a large unsigned number and fails the range check.
    const unsigned int length = static_cast<unsigned int>(value);
    if (length > 32) {
        throw std::invalid_argument("Suffix value is invalid");
    }
    // Kept apart because shifting a 32-bit value by 32 is undefined.
    if (length == 0) {
        return "0.0.0.0";
    }
    // "20" shifts by 12: 0xFFFFF000 prints as 255.255.240.0.
    const uint32_t mask = 0xFFFFFFFFu << (32 - length);
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
           std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

}  // namespace ostrel
