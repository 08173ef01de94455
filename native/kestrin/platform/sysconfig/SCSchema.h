#pragma once

// The preferences' protocol types and property keys the system code writes, as the key texts
// the preferences file holds. Immutable strings; any thread.

#include "corefoundation/CFString.h"

namespace sc {

inline const cf::CFStringRef kSCNetworkProtocolTypeDNS = cf::CFSTR("DNS");
inline const cf::CFStringRef kSCNetworkProtocolTypeIPv4 = cf::CFSTR("IPv4");

inline const cf::CFStringRef kSCPropNetDNSServerAddresses = cf::CFSTR("ServerAddresses");
inline const cf::CFStringRef kSCPropNetIPv4ConfigMethod = cf::CFSTR("ConfigMethod");
inline const cf::CFStringRef kSCPropNetIPv4Router = cf::CFSTR("Router");
inline const cf::CFStringRef kSCPropNetIPv4Addresses = cf::CFSTR("Addresses");
inline const cf::CFStringRef kSCPropNetIPv4SubnetMasks = cf::CFSTR("SubnetMasks");

}  // namespace sc
