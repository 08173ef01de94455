#pragma once

#include <string>

namespace ostrel {

class NetworkUtility {
public:
    // Dotted IPv4 netmask for a prefix length given as decimal text ("24" -> "255.255.255.0").
    // Throws std::invalid_argument ("Suffix is empty", "Suffix value is invalid") or the
    // string-to-int conversion's own exception.
    static std::string convertMaskSuffixToMask(std::string& suffix);
};

}  // namespace ostrel
