/*
 * Parses the program's command line into one query type and its parameters. parserCmd must run
 * first: it copies every argument after the program name. It then picks the query option found
 * first in a fixed search order, wherever that option stands on the line. It takes every argument
 * after that option's first occurrence as the parameters. getCmdParams returns the result of the
 * last parserCmd call.
 */
#include "utils/ArgsParser.h"

#include <cstring>

// Returns `last` when no element equals `value`, otherwise the first equal element.
std::vector<std::string>::const_iterator find(std::vector<std::string>::const_iterator first,
                                              std::vector<std::string>::const_iterator last,
                                              std::string value) {
    for (; first != last; ++first) {
        if (std::strcmp(first->c_str(), value.c_str()) == 0) {
            break;
        }
    }
    return first;
}

void ArgsParser::parserCmd(int& argc, char* argv[]) {
    arguments.clear();
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    paramInfo.params.clear();
    paramInfo.type = getQueryType();
    paramInfo.params = getParamsBelongQueryType(paramInfo.type);
}

QueryType ArgsParser::getQueryType() {
    // This order, not the order on the command line, decides which option wins: with both "/gai"
    // and "/dts" given, QUERY_DTS is chosen.
    static const QueryType searchOrder[] = {QUERY_DTS,  QUERY_GAI, QUERY_GDG,  QUERY_GOAI,
                                            QUERY_RDG,  QUERY_SDG, QUERY_SDNS, QUERY_STD,
                                            QUERY_SDGA, QUERY_RDGA};
    for (QueryType type : searchOrder) {
        if (cmdOptionExists(getTypeAsStr(type))) {
            return type;
        }
    }
    return QUERY_NONE;
}

std::vector<std::string> ArgsParser::getParamsBelongQueryType(QueryType type) {
    const auto option = ::find(arguments.cbegin(), arguments.cend(), getTypeAsStr(type));
    if (option == arguments.cend()) {
        // With no query option found, the parameter list is empty.
        return {};
    }
    return std::vector<std::string>(option + 1, arguments.cend());
}

ParamInfo ArgsParser::getCmdParams() { return paramInfo; }

std::string ArgsParser::getTypeAsStr(QueryType type) {
    static const char* const texts[] = {"/none", "/gai", "/goai", "/sdns", "/dts", "/std",
                                        "/gdg",  "/sdg", "/rdg",  "/sdga", "/rdga"};
    const int value = static_cast<int>(type);
    // Returns "" for a type whose value falls outside the table.
    if (value < 0 || value >= static_cast<int>(sizeof texts / sizeof texts[0])) {
        return "";
    }
    return texts[value];
}

bool ArgsParser::cmdOptionExists(const std::string& option) {
    return ::find(arguments.cbegin(), arguments.cend(), option) != arguments.cend();
}
