#pragma once

#include <string>

namespace testsupport {

// Property-list files written and read by Python's plistlib, an oracle independent of the
// product's own reader. Each call runs /usr/bin/python3 and fails the current test when it fails.

// Writes the Python value `literal` (dicts, lists, texts, integers) as an XML property list.
void writePropertyList(const std::string& path, const std::string& literal);

// The JSON text (keys sorted) of `expression` evaluated over `p`, the loaded property list.
std::string propertyListJson(const std::string& path, const std::string& expression = "p");

// The JSON text (keys sorted) of `v` after `v = literal` and the Python `statements`.
std::string pythonJson(const std::string& literal, const std::string& statements = "");

}  // namespace testsupport
