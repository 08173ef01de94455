#pragma once

#include <string>

#include "request/BackendRequest.h"

class HostSettings;

// The restore's settings outside the kernel's routing table (HostRestore.h) through the network
// library: DNS servers of an adapter, mirrored state entries, routes the daemon added, default
// routes of an earlier version's journal. Any thread; blocks on the library.
HostSettings& librarySettings();
