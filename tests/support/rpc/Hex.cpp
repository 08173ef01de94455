/*
 * Converts bytes to lowercase hex and back.
 */
#include "Hex.h"

#include <cctype>
#include <stdexcept>

namespace testsupport {

std::string bytesFromHex(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        // Whitespace is dropped, so "68 69" decodes like "6869"; the even-count check applies to
        // the digits left.
        if (!std::isspace(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits: " + hex);
    }
    std::string bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        // Each pair is parsed as base 16: "ff" gives 255, stored as a char.
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        // High nibble first: byte 0xA7 gives "a7".
        hex += digits[c >> 4];
        hex += digits[c & 0x0f];
    }
    return hex;
}

}  // namespace testsupport
