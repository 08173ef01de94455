#pragma once

#include <string>
#include <vector>

// The query options of the command line; the option text of each is in getTypeAsStr.
enum QueryType {
    QUERY_NONE = 0,
    QUERY_GAI = 1,
    QUERY_GOAI = 2,
    QUERY_SDNS = 3,
    QUERY_DTS = 4,
    QUERY_STD = 5,
    QUERY_GDG = 6,
    QUERY_SDG = 7,
    QUERY_RDG = 8,
    QUERY_SDGA = 9,
    QUERY_RDGA = 10,
};

// What a command line asks for: the option found and the words after it.
struct ParamInfo {
    QueryType type = QUERY_NONE;
    std::vector<std::string> params;
};

// The first element of [first, last) equal to `value`, compared as zero-terminated texts (up to
// the first zero character of each), or `last`.
std::vector<std::string>::const_iterator find(std::vector<std::string>::const_iterator first,
                                              std::vector<std::string>::const_iterator last,
                                              std::string value);

// Finds one query option among the words of a command line and collects the words after it.
// Not shared between threads: an object keeps the words of its last parserCmd.
class ArgsParser {
public:
    ArgsParser() {}

    // Takes the words argv[1] to argv[argc - 1] and finds the option and its parameters.
    void parserCmd(int& argc, char* argv[]);
    // The first option present, searched in the order /dts /gai /gdg /goai /rdg /sdg /sdns /std
    // /sdga /rdga; QUERY_NONE when none is.
    QueryType getQueryType();
    // Every word after the first occurrence of the option text of `type`, whatever it is; empty
    // when the text is absent.
    std::vector<std::string> getParamsBelongQueryType(QueryType type);
    // A copy of the result of the last parserCmd.
    ParamInfo getCmdParams();
    // The option text ("/gai" ...); "" for a value outside the enumeration.
    std::string getTypeAsStr(QueryType type);
    // Whether a word equals `option`.
    bool cmdOptionExists(const std::string& option);

private:
    std::vector<std::string> arguments;
    ParamInfo paramInfo;
};
