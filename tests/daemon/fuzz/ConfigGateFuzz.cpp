// libFuzzer target: any text through the configuration gate. Besides a crash or a sanitizer
// report (a read past the text), a finding is a refusal that would not tell as one plain short
// line or points past the text's lines, more refusals than the gate keeps, a text let through
// with a NUL byte or a line OpenVPN cannot read whole, a text handed to OpenVPN that the gate
// would not let through itself (or would leave more out of) or that differs from the text by more
// than its first line and its emptied left-out lines. A check that takes too long is libFuzzer's
// own finding (-timeout); the gate's time per line is a figure of ./scripts/bench.sh.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzRequire.h"
#include "gate/ConfigCheck.h"

using testsupport::require;

namespace {

bool plain(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ConfigReview review = reviewConfig(text);
    const auto lines = static_cast<long>(std::count(text.begin(), text.end(), '\n')) + 1;

    if (review.refusals.empty()) {
        require(text.find('\0') == std::string::npos);
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            require(end - start < 255);
            start = end + 1;
        }
        const std::string forOpenVpn = openVpnText(text, review);
        const ConfigReview again = reviewConfig(forOpenVpn);
        require(again.refusals.empty() && again.leftOut.empty());
        // The text with the left-out lines emptied, every other byte as it was.
        std::string kept;
        std::size_t number = 1;
        auto leftOut = review.leftOut.begin();
        for (std::size_t at = 0; at <= text.size(); ++number) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const bool emptied = leftOut != review.leftOut.end() && leftOut->line == number;
            leftOut += emptied ? 1 : 0;
            kept += emptied ? std::string() : text.substr(at, end - at);
            if (end == text.size()) {
                break;
            }
            kept += '\n';
            at = end + 1;
        }
        require(leftOut == review.leftOut.end());
        const std::size_t firstLineEnd = forOpenVpn.find('\n');
        require(forOpenVpn == kept ||
                (review.windowsOnly && firstLineEnd != std::string::npos &&
                 (forOpenVpn.substr(firstLineEnd + 1) == kept ||
                  "\xEF\xBB\xBF" + forOpenVpn.substr(firstLineEnd + 1) == kept)));
    } else {
        require(review.refusals.size() <= kMostRefusals);
        for (const Refusal& refusal : review.refusals) {
            require(refusal.line <= static_cast<std::size_t>(lines));
            require(!refusal.option.empty() && refusal.option.size() < 255 &&
                    plain(refusal.option));
            const std::string told = describeRefusal(refusal);
            require(told.size() < 512 && plain(told));
        }
        require(refusedOption(text) == review.refusals.front().option);
    }
    return 0;
}
