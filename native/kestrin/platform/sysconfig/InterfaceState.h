#pragma once

// Layer-internal: the dynamic store's live interface entries, read from the kernel.

#include <string>

#include "corefoundation/CFDictionary.h"

namespace sc::detail {

// True when `key` is "State:/Network/Interface/<name>/IPv4" or ".../IPv6"; gives the name and
// the family (AF_INET or AF_INET6).
bool parseInterfaceStateKey(const std::string& key, std::string& name, int& family);

// The entry for `family` of the interface `name` as the kernel of the calling thread's network
// namespace has it now; null when the interface does not exist or has no address of the family.
// Blocks for the kernel's answer.
cf::CFDictionaryRef interfaceState(const std::string& name, int family);

}  // namespace sc::detail
