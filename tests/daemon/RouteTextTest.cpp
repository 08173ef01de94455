// Route texts before they reach the network library: the engine's route reports as the route
// cache reads them, and the checks every route of a request passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/RouteText.h"

namespace {

TEST(RouteTextTest, EngineReportsAsCachedRoutes) {
    struct Case {
        const char* text;
        const char* destination;
        const char* gateway;
        const char* mask;
    };
    const std::vector<Case> cases = {
        {"dst=10.0.0.0,gw=10.8.0.1,mask=255.0.0.0", "10.0.0.0", "10.8.0.1", "255.0.0.0"},
        {"DST=10.0.0.0,GW=10.8.0.1,MASK=255.0.0.0", "10.0.0.0", "10.8.0.1", "255.0.0.0"},
        {"Dst=10.0.0.0,gW=10.8.0.1,mAsK=255.0.0.0", "10.0.0.0", "10.8.0.1", "255.0.0.0"},
        // Greedy groups: a repeated key is taken by the group before it.
        {"dst=1.1.1.1,gw=2.2.2.2,gw=3.3.3.3,mask=255.255.255.255", "1.1.1.1,gw=2.2.2.2", "3.3.3.3",
         "255.255.255.255"},
        {"dst=,gw=,mask=", "", "", ""},
        // Not of the form, as a whole: every field empty.
        {"route 10.0.0.0 255.0.0.0 10.8.0.1", "", "", ""},
        {"dst=10.0.0.0,mask=255.0.0.0", "", "", ""},
        {"", "", "", ""},
        {"dst=10.0.0.0,gw=10.8.0.1,mask=255.0.0.0\nmore", "", "", ""},
    };
    for (const Case& c : cases) {
        // Each failure names the engine text that produced it.
        SCOPED_TRACE(c.text);
        const fw_request::RouteInfo route = routeFromEngineText(c.text);
        EXPECT_EQ(c.destination, route.networkDestAddr);
        EXPECT_EQ(c.gateway, route.gateway);
        EXPECT_EQ(c.mask, route.mask);
        // An engine report carries no metric, so every case leaves it empty.
        EXPECT_EQ("", route.metric);
    }
}

// refusedRouteField names the field a route is refused for, or "" when it passes; its second
// argument selects setRoutes (true) or removeRoutes (false).
TEST(RouteTextTest, OnlySoundRouteTextsReachTheLibrary) {
    // Builds a RouteInfo through the Thrift setters, so each field is also marked as set.
    const auto route = [](const char* destination, const char* mask, const char* gateway,
                          const char* metric) {
        fw_request::RouteInfo info;
        info.__set_networkDestAddr(destination);
        info.__set_mask(mask);
        info.__set_gateway(gateway);
        info.__set_metric(metric);
        return info;
    };
    struct Case {
        fw_request::RouteInfo route;
        const char* refusedForAdd;     // field refused by setRoutes, "" none
        const char* refusedForRemove;  // field refused by removeRoutes, "" none
    };
    // Addresses must be plain dotted IPv4 with no leading zero, space, host name or IPv6 form. An
    // empty gateway passes, but an empty destination or mask does not. A metric of nine digits
    // passes; ten digits, a sign or a space are refused.
    const std::vector<Case> cases = {
        {route("10.0.0.0", "255.0.0.0", "10.8.0.1", "5"), "", ""},
        {route("0.0.0.0", "128.0.0.0", "", ""), "", ""},
        {route("255.255.255.255", "255.255.255.255", "0.0.0.0", "999999999"), "", ""},
        {route("", "255.0.0.0", "10.8.0.1", ""), "destination", "destination"},
        {route("10.0.0", "255.0.0.0", "10.8.0.1", ""), "destination", "destination"},
        {route("010.0.0.0", "255.0.0.0", "10.8.0.1", ""), "destination", "destination"},
        {route("10.0.0.0 ", "255.0.0.0", "10.8.0.1", ""), "destination", "destination"},
        {route("host.example", "255.0.0.0", "10.8.0.1", ""), "destination", "destination"},
        {route("::1", "255.0.0.0", "10.8.0.1", ""), "destination", "destination"},
        {route("10.0.0.0", "255.0.0.256", "10.8.0.1", ""), "mask", "mask"},
        {route("10.0.0.0", "", "10.8.0.1", ""), "mask", "mask"},
        {route("10.0.0.0", "255.0.0.0", "10.8.0.1;x", ""), "gateway", "gateway"},
        {route("10.0.0.0", "255.0.0.0", "0x0a.8.0.1", ""), "gateway", "gateway"},
        // A metric reaches the library only when routes are added.
        {route("10.0.0.0", "255.0.0.0", "10.8.0.1", "3x"), "metric", ""},
        {route("10.0.0.0", "255.0.0.0", "10.8.0.1", "-1"), "metric", ""},
        {route("10.0.0.0", "255.0.0.0", "10.8.0.1", " 3"), "metric", ""},
        {route("10.0.0.0", "255.0.0.0", "10.8.0.1", "1234567890"), "metric", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route.networkDestAddr + " " + c.route.mask + " " + c.route.gateway + " " +
                     c.route.metric);
        // Only the add check looks at the metric, so "3x" is refused here and passes the removal
        // check below.
        EXPECT_EQ(c.refusedForAdd, refusedRouteField(c.route, true));
        EXPECT_EQ(c.refusedForRemove, refusedRouteField(c.route, false));
    }
    const std::string withZero("10.0.0.0\0junk", 13);
    EXPECT_FALSE(isDottedIPv4(withZero));
}

}  // namespace
