// libFuzzer target: the command-line parser over any words. The input is the command line, its
// words separated by NUL bytes as the kernel hands them over. The option found and its
// parameters are checked against the parser's own description.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzRequire.h"
#include "utils/ArgsParser.h"

using testsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"kestrin"};
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= bytes.size();) {
        const size_t end = std::min(bytes.find('\0', start), bytes.size());
        words.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());

    ArgsParser parser;
    parser.parserCmd(argc, argv.data());
    const ParamInfo info = parser.getCmdParams();

    // The first option of the search order present among the words wins; without one, the
    // parameters are those after "/none", the text of QUERY_NONE.
    static const QueryType order[] = {QUERY_DTS,  QUERY_GAI,  QUERY_GDG,  QUERY_GOAI,
                                      QUERY_RDG,  QUERY_SDG,  QUERY_SDNS, QUERY_STD,
                                      QUERY_SDGA, QUERY_RDGA, QUERY_NONE};
    QueryType expected = QUERY_NONE;
    size_t position = 0;
    bool found = false;
    for (QueryType type : order) {
        const std::string option = parser.getTypeAsStr(type);
        for (size_t i = 1; i < words.size() && !found; ++i) {
            if (words[i] == option) {
                expected = type;
                position = i;
                found = true;
            }
        }
        if (found) {
            break;
        }
    }
    require(info.type == expected);
    if (!found) {
        require(info.params.empty());
    } else {
        require(info.params == std::vector<std::string>(words.begin() + position + 1, words.end()));
    }
    return 0;
}
