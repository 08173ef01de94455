#pragma once

#include <string>

#include "ChildProcess.h"
#include "NetNamespace.h"

namespace testsupport {

// Starts `process` inside `ns`: it opens the tun device "tun0" and holds it open, as OpenVPN does
// (its output to `outputFile`). Fails the current test when the device is not open within 10 s.
void holdTunDevice(ChildProcess& process, const std::string& outputFile, const NetNamespace& ns);

// Whether a line of `ns`'s IPv4 main table, as ipv4RouteLines() shows it, holds `fragment`.
bool hasIpv4Route(const NetNamespace& ns, const std::string& fragment);

}  // namespace testsupport
