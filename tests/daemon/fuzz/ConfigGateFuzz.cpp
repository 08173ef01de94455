// libFuzzer target: any text through the configuration gate. Besides a crash or a sanitizer
// report (a read past the text), a finding is a refusal that would not log as one plain short
// line, a text let through with a NUL byte or a line OpenVPN cannot read whole, or a text whose
// check takes far longer than its lines can explain.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ConfigCheck.h"
#include "FuzzRequire.h"

using testsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto begin = std::chrono::steady_clock::now();
    const std::string refused = refusedOption(text);
    const auto took = std::chrono::steady_clock::now() - begin;

    // Generous: a few microseconds a line are expected, even instrumented.
    const auto lines = static_cast<long>(std::count(text.begin(), text.end(), '\n')) + 1;
    require(took < std::chrono::milliseconds(100) + lines * std::chrono::milliseconds(10));

    if (refused.empty()) {
        require(text.find('\0') == std::string::npos);
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            require(end - start < 255);
            start = end + 1;
        }
    } else {
        require(refused.size() < 255);
        require(std::all_of(refused.begin(), refused.end(),
                            [](char c) { return c >= 0x20 && c < 0x7f; }));
    }
    return 0;
}
