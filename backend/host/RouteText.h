#pragma once

#include <string>

#include "request/BackendRequest.h"

// The texts of the routes OpenVPN reports and the front end asks for, as the daemon reads them
// before the routing table sees them. Pure; any thread; no lock;
// never throw but for std::bad_alloc.

// The route in an engine report "dst=<destination>,gw=<gateway>,mask=<mask>" (keys in any
// case; the groups are greedy); all four fields empty when the text is not of that form.
fw_request::RouteInfo routeFromEngineText(const std::string& text);

// Four decimal parts 0-255 joined by dots, as inet_pton reads them (no leading zeros).
bool isDottedIPv4(const std::string& text);

// Which text of `route` the library must not be given: "destination", "mask" or "gateway"
// when that one is not a dotted IPv4 address (an empty gateway passes), "metric" when
// `withMetric` and a non-empty metric is not a decimal number of at most 9 digits; "" when
// every checked text is sound.
std::string refusedRouteField(const fw_request::RouteInfo& route, bool withMetric);
