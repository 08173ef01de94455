#pragma once

#include <cstddef>
#include <string>

#include "request/BackendRequest.h"

class HostSettings;

// The restore's settings outside the kernel's routing table (HostRestore.h) through the network
// library: DNS servers of an adapter, mirrored state entries, routes the daemon added, default
// routes of an earlier version's journal. Any thread; blocks on the library.
HostSettings& librarySettings();

// Writes to the daemon log why route `position` (0-based) of the request `operation` is skipped;
// names the field, not its text.
void logRefused(const char* operation, std::size_t position, const std::string& field);
