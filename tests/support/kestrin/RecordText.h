/*
 * Turns GateWayInfo and AdapterEntity records into single strings through the library's to_string
 * and std::to_string, so a test can check a whole list against one vector of expected lines. The
 * array form and the vector form of describeAll share one loop.
 */
#pragma once

// One-line texts of the library's records, for comparing whole lists in tests.

#include <sstream>
#include <string>
#include <vector>

#include "bridges/NativeRouteManagerAPI.h"

namespace testsupport {

// "10.20.0.0 mask 255.255.0.0 via 10.1.0.1 metric 5 index 2 eth0"
inline std::string describe(const GateWayInfo& info) {
    // Fields appear in a fixed order. Metric1 and InterfaceIndex are numbers, and the other fields
    // go through the library's to_string.
    return to_string(info.NetworkDestination) + " mask " + to_string(info.Mask) + " via " +
           to_string(info.NextHop) + " metric " + std::to_string(info.Metric1) + " index " +
           std::to_string(info.InterfaceIndex) + " " + to_string(info.InterfaceName);
}

inline std::vector<std::string> describeAll(const GateWayInfo* list, std::size_t count) {
    std::vector<std::string> lines;
    // `count` must not exceed the records at `list`; a count of 0 gives an empty vector.
    for (std::size_t i = 0; i < count; ++i) lines.push_back(describe(list[i]));
    return lines;
}

inline std::vector<std::string> describeAll(const std::vector<GateWayInfo>& list) {
    // An empty vector passes a count of 0, so its data() pointer is never read.
    return describeAll(list.data(), list.size());
}

// Every field of an entity, its DNS texts last.
inline std::string describe(const AdapterEntity& entity) {
    std::ostringstream text;
    // The quotes around the gateway, reserved and caption fields keep empty values visible as ''.
    // The flags are written with the stream's default formatting.
    text << entity.Index << " " << to_string(entity.UUID) << " #" << entity.InterfaceIndex << " "
         << to_string(entity.IPAddress) << "/" << to_string(entity.NetMask) << " gw '"
         << to_string(entity.DefaultIPGateway) << "' metric " << entity.Metric << " dhcp "
         << entity.IsDHCPEnabled << " auto " << entity.IsAutoDNS << " reserved '"
         << to_string(entity.Reserved) << "' caption '" << to_string(entity.Caption) << "' dns";
    // Only the first DnsArraySize entries are written; at 0 the text ends in "dns".
    for (int i = 0; i < entity.DnsArraySize; ++i) {
        text << " " << to_string(entity.DNS[i]);
    }
    return text.str();
}

}  // namespace testsupport
