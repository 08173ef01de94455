// Route texts as the daemon hands them to the network library (RouteText.h).
#include "host/RouteText.h"

#include <arpa/inet.h>

#include <regex>

#include "base/Utilities.h"

using fw_request::RouteInfo;

RouteInfo routeFromEngineText(const std::string& text) {
    // The pattern is compiled once, on the first call. The match must cover the whole text, and
    // the fields are set only when it does.
    static const std::regex pattern("dst=(.*),gw=(.*),mask=(.*)",
                                    std::regex::ECMAScript | std::regex::icase);
    RouteInfo route;
    std::smatch groups;
    if (std::regex_match(text, groups, pattern)) {
        route.__set_networkDestAddr(groups[1]);
        route.__set_gateway(groups[2]);
        route.__set_mask(groups[3]);
    }
    return route;
}

bool isDottedIPv4(const std::string& text) {
    in_addr address;
    // A NUL is rejected because inet_pton reads only up to the first NUL of c_str().
    return text.find('\0') == std::string::npos &&
           ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string refusedRouteField(const RouteInfo& route, bool withMetric) {
    // The fields are checked in this order and the first one refused is named. The mask is only
    // checked to be dotted, not to be a contiguous mask.
    if (!isDottedIPv4(route.networkDestAddr)) {
        return "destination";
    }
    if (!isDottedIPv4(route.mask)) {
        return "mask";
    }
    if (!route.gateway.empty() && !isDottedIPv4(route.gateway)) {
        return "gateway";
    }
    long long metric = 0;
    DecimalForm nineDigits;
    nineDigits.maxDigits = 9;
    if (withMetric && !route.metric.empty() &&
        !parseDecimal(route.metric, 0, 999999999, metric, nineDigits)) {
        return "metric";
    }
    return "";
}
