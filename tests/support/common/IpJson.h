#pragma once

#include <sys/socket.h>

#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// Runs an `ip -j ...` command and parses its JSON answer (top-level array: children with empty
// keys). Fails the current test and returns an empty tree when the command or parsing fails.
boost::property_tree::ptree ipJson(const std::string& command);

// One next hop of a main-table route as `ip -j route` shows it.
struct IpRoute {
    int family = AF_INET;     // AF_INET or AF_INET6
    std::string destination;  // address without prefix length; "0.0.0.0" / "::" for default
    int prefixLength = 0;
    std::string gateway;     // "" when the route has none
    std::string device;      // "" when the route has none
    int interfaceIndex = 0;  // index of `device`, 0 when none
    unsigned metric = 0;
    std::string type = "unicast";
    std::string protocol = "boot";  // who made it: "kernel", "static", "boot", ...
};

// The main routing table of `family`, one entry per next hop, in the order `ip` prints it.
std::vector<IpRoute> ipMainRoutes(int family);

// The IPv4 main table, one line per next hop in table order, as
// "unicast 10.20.0.0/16 via 10.9.0.2 dev eth0 metric 5 static" ("via" and "dev" only when the
// route has them; the last word is who made the route). The kernel's own routes (connected
// subnets) are left out unless `withKernelRoutes`.
std::vector<std::string> ipv4RouteLines(bool withKernelRoutes = false);

// ipv4RouteLines() as a multiset, for comparing tables whatever their order.
std::multiset<std::string> ipv4RouteSet();

// Runs `change` and fails the current test unless the table (ipv4RouteSet) then lacks exactly the
// lines `removed` and has the lines `added` in addition.
void expectRouteChange(const std::function<void()>& change, const std::vector<std::string>& added,
                       const std::vector<std::string>& removed);

// Kernel interface index of every link, by name.
std::map<std::string, int> ipLinkIndexes();

// Dotted IPv4 netmask of a prefix length (0 to 32).
std::string ipv4Netmask(int prefixLength);

}  // namespace testsupport
