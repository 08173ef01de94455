#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Network preferences as a Python literal (for writePropertyList): the current set S1 links A1
// (`dev`, DNS 8.8.8.8 and IPv4 DHCP), B2 ("other0", DNS and IPv4 disabled), C3 ("nodns0", no DNS
// protocol, IPv4 manual), D4 ("ghost0", an adapter no interface has, IPv4 DHCP) and E5 (`bare`,
// empty DNS, IPv4 DHCP). Without `withCurrentSet` there is no current set.
std::string preferencesSeed(const std::string& dev, const std::string& bare,
                            bool withCurrentSet = true);

// One network service as a Python literal: an Ethernet interface `device` and the protocol
// entries `protocols` ("'DNS':{...},'IPv4':{...}").
std::string preferencesService(const std::string& device, const std::string& protocols);

// Preferences whose current set S1 links the services `services` ("'A1':<service>" each).
std::string preferencesWithServices(const std::vector<std::string>& services,
                                    bool withCurrentSet = true);

}  // namespace testsupport
