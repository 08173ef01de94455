/*
 * Reads the kernel's links and routes from the ip command's JSON output and turns them into forms
 * tests compare. ipJson runs a command and parses its output, reporting failures as non-fatal test
 * failures. ipLinkIndexes and ipMainRoutes build on it; ipv4RouteLines, ipv4RouteSet and
 * expectRouteChange reduce the IPv4 table to text lines and compare snapshots taken before and
 * after a change. ipv4Netmask turns a prefix length into dotted form.
 */
#include "IpJson.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "Shell.h"

namespace testsupport {

using boost::property_tree::ptree;

ptree ipJson(const std::string& command) {
    std::string output;
    const int status = run(command, &output);
    // EXPECT rather than ASSERT lets the test go on; the empty tree then yields no links or
    // routes.
    EXPECT_EQ(status, 0) << command << "\n" << output;
    ptree tree;
    if (status != 0) {
        return tree;
    }
    try {
        std::istringstream text(output);
        boost::property_tree::read_json(text, tree);
    } catch (const std::exception& error) {
        ADD_FAILURE() << command << ": unreadable JSON (" << error.what() << ")\n" << output;
    }
    return tree;
}

std::map<std::string, int> ipLinkIndexes() {
    std::map<std::string, int> indexes;
    // The top-level array becomes children with empty keys, so link.second is each link object;
    // values are read as strings and converted.
    for (const auto& link : ipJson("ip -j link show")) {
        indexes[link.second.get<std::string>("ifname")] =
            std::stoi(link.second.get<std::string>("ifindex"));
    }
    return indexes;
}

std::vector<IpRoute> ipMainRoutes(int family) {
    const std::map<std::string, int> indexes = ipLinkIndexes();
    const bool v4 = family == AF_INET;
    std::vector<IpRoute> routes;
    for (const auto& entry :
         ipJson(std::string("ip -j ") + (v4 ? "-4" : "-6") + " route show table main")) {
        const ptree& route = entry.second;
        IpRoute base;
        base.family = family;
        // Fields missing from a route take these defaults, so that, for example, a route without
        // "metric" reports 0.
        base.type = route.get<std::string>("type", "unicast");
        base.metric = static_cast<unsigned>(std::stoul(route.get<std::string>("metric", "0")));
        base.protocol = route.get<std::string>("protocol", "boot");
        const std::string dst = route.get<std::string>("dst");
        const int full = v4 ? 32 : 128;
        if (dst == "default") {
            base.destination = v4 ? "0.0.0.0" : "::";
            base.prefixLength = 0;
        } else {
            const std::string::size_type slash = dst.find('/');
            base.destination = dst.substr(0, slash);
            base.prefixLength =
                slash == std::string::npos ? full : std::stoi(dst.substr(slash + 1));
        }
        auto fillHop = [&indexes](IpRoute& hop, const ptree& source) {
            hop.gateway = source.get<std::string>("gateway", "");
            hop.device = source.get<std::string>("dev", "");
            const auto found = indexes.find(hop.device);
            // A device absent from the link map gets index 0.
            hop.interfaceIndex = found == indexes.end() ? 0 : found->second;
        };
        // Multipath routes list gateways and devices under "nexthops"; each becomes its own
        // IpRoute sharing the destination, metric, type and protocol.
        const auto nexthops = route.get_child_optional("nexthops");
        if (nexthops) {
            for (const auto& hopEntry : *nexthops) {
                IpRoute hop = base;
                fillHop(hop, hopEntry.second);
                routes.push_back(hop);
            }
        } else {
            fillHop(base, route);
            routes.push_back(base);
        }
    }
    return routes;
}

std::vector<std::string> ipv4RouteLines(bool withKernelRoutes) {
    std::vector<std::string> lines;
    for (const IpRoute& route : ipMainRoutes(AF_INET)) {
        // Kernel-made routes are skipped unless asked for.
        if (route.protocol == "kernel" && !withKernelRoutes) continue;
        std::string line =
            route.type + " " + route.destination + "/" + std::to_string(route.prefixLength);
        if (!route.gateway.empty()) line += " via " + route.gateway;
        if (!route.device.empty()) line += " dev " + route.device;
        lines.push_back(line + " metric " + std::to_string(route.metric) + " " + route.protocol);
    }
    return lines;
}

std::multiset<std::string> ipv4RouteSet() {
    const std::vector<std::string> lines = ipv4RouteLines();
    return std::multiset<std::string>(lines.begin(), lines.end());
}

void expectRouteChange(const std::function<void()>& change, const std::vector<std::string>& added,
                       const std::vector<std::string>& removed) {
    // Expected table is the snapshot taken before the change, minus removed, plus added; a
    // multiset keeps duplicate lines, and erasing through an iterator takes away only one copy per
    // listed line.
    std::multiset<std::string> expected = ipv4RouteSet();
    change();
    for (const std::string& line : removed) {
        const auto found = expected.find(line);
        // A line to remove that was not there before is reported and skipped.
        if (found == expected.end()) {
            ADD_FAILURE() << "not there before: " << line;
            continue;
        }
        expected.erase(found);
    }
    expected.insert(added.begin(), added.end());
    EXPECT_EQ(ipv4RouteSet(), expected);
}

std::string ipv4Netmask(int prefixLength) {
    const unsigned bits = prefixLength == 0 ? 0u : 0xFFFFFFFFu << (32 - prefixLength);
    in_addr mask;
    mask.s_addr = htonl(bits);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &mask, text, sizeof text);
    return text;
}

}  // namespace testsupport
