#pragma once

#include <string>

namespace testsupport {

// Bytes from hexadecimal text; spaces and line breaks between the pairs are ignored.
std::string bytesFromHex(const std::string& hex);
// Lower-case hexadecimal text of `bytes`, two digits per byte, no separators.
std::string hexOf(const std::string& bytes);

}  // namespace testsupport
