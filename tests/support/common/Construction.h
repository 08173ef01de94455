#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace testsupport {

// The text of the std::invalid_argument that `construct` throws, or "(no exception)".
inline std::string constructionError(const std::function<void()>& construct) {
    try {
        construct();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace testsupport
