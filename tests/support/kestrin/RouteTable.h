#pragma once

#include <string>

namespace testsupport {

// Fills the calling thread's (isolated) network namespace with a table of routes of every kind
// the dump must render: gateway routes (default, /16, /32, the two half-default routes),
// on-link routes on a veth and a tun device, a multipath route, a blackhole route, a route in
// another table, and IPv6 on-link, gateway, host, multipath and default routes.
// Returns the name of the veth that carries most of them.
std::string buildRouteTable();

}  // namespace testsupport
