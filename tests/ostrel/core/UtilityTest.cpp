/*
 * Table tests of StringUtility::stringContainsSubstring in its two- and three-argument forms, and
 * of NetworkUtility::convertMaskSuffixToMask. That function turns a prefix length into a dotted
 * IPv4 mask and throws for empty, out-of-range or non-numeric suffixes.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "utility/NetworkUtility.h"
#include "utility/StringUtility.h"

using ostrel::NetworkUtility;
using ostrel::StringUtility;

namespace {

struct ContainsCase {
    std::string text;
    std::string part;
    size_t position;  // npos: the two-argument form
    bool expected;
};

TEST(StringUtilityTest, ContainsSubstring) {
    // npos as the position selects the two-argument form, so no row can pass npos to the
    // three-argument form.
    const size_t two = std::string::npos;
    // With a position, a match must begin at or after it: an empty part matches at the end (3 for
    // "abc") but not past it, and a match that begins before the position does not count.
    const ContainsCase cases[] = {
        {">STATE:123,CONNECTED,SUCCESS", "CONNECTED", two, true},
        {">STATE:123,CONNECTED,SUCCESS", "connected", two, false},  // case-sensitive
        {"abc", "", two, true},
        {"", "", two, true},
        {"ab", "abc", two, false},  // part longer than text
        {"", "a", two, false},
        {"abc", "", 3, true},   // empty part exactly at the end
        {"abc", "", 4, false},  // beyond the end
        {"abcabc", "abc", 1, true},
        {"abcxyz", "abc", 1, false},  // the only match begins before the position
        {"abc", "c", 2, true},
        {"abc", "c", 3, false},
        {std::string("a\0b", 3), std::string("\0b", 2), 0, true},  // byte for byte
    };
    // The last row builds its strings with explicit lengths, so the embedded zero byte is compared
    // too.
    for (const ContainsCase& c : cases) {
        const bool actual =
            c.position == two ? StringUtility::stringContainsSubstring(c.text, c.part)
                              : StringUtility::stringContainsSubstring(c.text, c.part, c.position);
        EXPECT_EQ(actual, c.expected)
            << "text '" << c.text << "' part '" << c.part << "' position " << c.position;
    }
}

TEST(NetworkUtilityTest, MaskSuffixes) {
    // A prefix of n sets the top n of 32 bits, so 25 gives three full octets and 128 in the last.
    // As the rows expect, leading whitespace, a plus sign and trailing characters after the digits
    // are accepted.
    const std::pair<std::string, std::string> cases[] = {
        {"0", "0.0.0.0"},          {"1", "128.0.0.0"},         {"8", "255.0.0.0"},
        {"24", "255.255.255.0"},   {"25", "255.255.255.128"},  {"30", "255.255.255.252"},
        {"32", "255.255.255.255"}, {"24abc", "255.255.255.0"}, {" 24", "255.255.255.0"},
        {"+16", "255.255.0.0"},
    };
    for (const auto& c : cases) {
        std::string suffix = c.first;
        EXPECT_EQ(NetworkUtility::convertMaskSuffixToMask(suffix), c.second) << c.first;
        // The suffix is passed as a non-const reference and must come back unchanged.
        EXPECT_EQ(suffix, c.first) << "the suffix must not change";
    }
}

TEST(NetworkUtilityTest, BadSuffixesThrow) {
    // An empty expected message marks the row whose value is too large for int; that row is
    // expected to throw out_of_range instead of invalid_argument.
    const std::pair<std::string, std::string> invalid[] = {
        {"", "Suffix is empty"},
        {"33", "Suffix value is invalid"},
        {"-1", "Suffix value is invalid"},
        {"4294967295", ""},  // outside int: the conversion's own exception
    };
    for (const auto& c : invalid) {
        std::string suffix = c.first;
        try {
            NetworkUtility::convertMaskSuffixToMask(suffix);
            ADD_FAILURE() << "no exception for '" << c.first << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.second) << c.first;
        } catch (const std::out_of_range&) {
            EXPECT_EQ(c.second, "") << c.first;
        }
    }
    // These non-numeric suffixes only need to throw invalid_argument; their message is not
    // checked.
    for (const std::string text : {"/24", "abc", " "}) {
        std::string suffix = text;
        EXPECT_THROW(NetworkUtility::convertMaskSuffixToMask(suffix), std::invalid_argument)
            << text;
    }
}

}  // namespace
