// The command-line parser: which option a command line asks for and the words after it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/ArgsParser.h"

namespace {

// Parses "program" followed by `words`.
ParamInfo parse(ArgsParser& parser, std::vector<std::string> words) {
    // The words are taken by value, so every pointer pushed here points into this function's own
    // copies, which stay alive until the parse returns; &word[0] gives the writable char* that
    // argv needs.
    std::vector<char*> argv;
    std::string program = "kestrin";
    argv.push_back(&program[0]);
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    // The trailing nullptr ends argv as in a real process but is not counted: {"/gdg"} gives an
    // argv of 3 entries and an argc of 2.
    int argc = static_cast<int>(argv.size()) - 1;
    parser.parserCmd(argc, argv.data());
    return parser.getCmdParams();
}

// The cases pin the rules. An option must match a whole word exactly: case, an "=value" suffix or
// a missing slash all give QUERY_NONE. The fixed search order decides, not the position. The
// parameters are every word after the chosen option, later options included. Without a known
// option, the words after "/none" become the parameters.
TEST(ArgsParserTest, FindsTheOptionAndTheWordsAfterIt) {
    const struct {
        std::vector<std::string> words;
        QueryType type;
        std::vector<std::string> params;
    } cases[] = {
        {{"/sdns", "8.8.8.8,1.1.1.1", "en0"}, QUERY_SDNS, {"8.8.8.8,1.1.1.1", "en0"}},
        {{"/gai", "/dts", "en0"}, QUERY_DTS, {"en0"}},  // /dts is searched first
        {{"/dts", "en0", "/gai"}, QUERY_DTS, {"en0", "/gai"}},
        {{}, QUERY_NONE, {}},
        {{"en0", "x"}, QUERY_NONE, {}},
        {{"en0", "/none", "x"}, QUERY_NONE, {"x"}},
        {{"/GAI"}, QUERY_NONE, {}},
        {{"/gai=1"}, QUERY_NONE, {}},
        {{"gai"}, QUERY_NONE, {}},
        {{"/std", "a", "/std", "b"}, QUERY_STD, {"a", "/std", "b"}},  // after the first one
        {{"x", "/rdga"}, QUERY_RDGA, {}},
        {{"/rdga", "/sdga", "/std", "/sdns", "/sdg", "/rdg", "/goai", "/gdg", "/gai", "p"},
         QUERY_GAI,
         {"p"}},
    };
    // A fresh parser per case keeps one case's words from leaking into the next, and the joined
    // line names the failing case in the message.
    for (const auto& c : cases) {
        ArgsParser parser;
        const ParamInfo info = parse(parser, c.words);
        std::string line;
        for (const std::string& word : c.words) line += word + " ";
        EXPECT_EQ(info.type, c.type) << line;
        EXPECT_EQ(info.params, c.params) << line;
    }
}

// For every pair, the option searched later is placed first on the line, yet the one searched
// earlier wins. For earlier=/dts and later=/gai the line "/gai p /dts q" gives QUERY_DTS with
// {"q"}.
TEST(ArgsParserTest, SearchOrderDecidesBetweenTwoOptions) {
    const std::vector<std::string> order = {"/dts", "/gai",  "/gdg", "/goai", "/rdg",
                                            "/sdg", "/sdns", "/std", "/sdga", "/rdga"};
    const std::vector<QueryType> types = {QUERY_DTS, QUERY_GAI,  QUERY_GDG, QUERY_GOAI, QUERY_RDG,
                                          QUERY_SDG, QUERY_SDNS, QUERY_STD, QUERY_SDGA, QUERY_RDGA};
    for (std::size_t earlier = 0; earlier < order.size(); ++earlier) {
        for (std::size_t later = earlier + 1; later < order.size(); ++later) {
            ArgsParser parser;
            const ParamInfo info = parse(parser, {order[later], "p", order[earlier], "q"});
            EXPECT_EQ(info.type, types[earlier]) << order[later] << " " << order[earlier];
            EXPECT_EQ(info.params, std::vector<std::string>{"q"});
        }
    }
}

TEST(ArgsParserTest, OptionTextsAndLookups) {
    ArgsParser parser;
    const char* texts[] = {"/none", "/gai", "/goai", "/sdns", "/dts", "/std",
                           "/gdg",  "/sdg", "/rdg",  "/sdga", "/rdga"};
    for (int type = 0; type <= 10; ++type) {
        EXPECT_EQ(parser.getTypeAsStr(static_cast<QueryType>(type)), texts[type]);
    }
    EXPECT_EQ(parser.getTypeAsStr(static_cast<QueryType>(11)), "");
    EXPECT_EQ(parser.getTypeAsStr(static_cast<QueryType>(-1)), "");

    EXPECT_EQ(parser.getCmdParams().type, QUERY_NONE) << "before any command line";
    parse(parser, {"/sdg", "10.0.0.1"});
    // Only a whole word counts, so the prefix "10.0.0" is not found.
    EXPECT_TRUE(parser.cmdOptionExists("10.0.0.1"));
    EXPECT_FALSE(parser.cmdOptionExists("10.0.0"));
    // A type other than the parsed one has no parameters.
    EXPECT_EQ(parser.getParamsBelongQueryType(QUERY_GAI), std::vector<std::string>{});
    EXPECT_EQ(parser.getParamsBelongQueryType(QUERY_SDG), std::vector<std::string>{"10.0.0.1"});

    // A later command line replaces everything of the earlier one.
    const ParamInfo second = parse(parser, {"/gdg"});
    EXPECT_EQ(second.type, QUERY_GDG);
    EXPECT_TRUE(second.params.empty());
    // The earlier line's words are gone entirely, so its option is no longer found.
    EXPECT_FALSE(parser.cmdOptionExists("/sdg"));
}

// Both the listed words and the searched text compare only up to their first NUL. "/gai\0x"
// matches "/gai" at index 1, before the plain "/gai" at 2. The text "ab\0z" matches "ab". "a"
// matches nothing, because a prefix is not enough. An empty range returns its own end.
TEST(ArgsParserTest, FindComparesUpToTheFirstZero) {
    const std::vector<std::string> words = {"ab", std::string("/gai\0x", 6), "/gai"};
    EXPECT_EQ(::find(words.cbegin(), words.cend(), "/gai") - words.cbegin(), 1);
    EXPECT_EQ(::find(words.cbegin(), words.cend(), std::string("ab\0z", 4)) - words.cbegin(), 0);
    EXPECT_EQ(::find(words.cbegin(), words.cend(), "a"), words.cend());
    EXPECT_EQ(::find(words.cbegin(), words.cbegin(), "ab"), words.cbegin());
}

}  // namespace
