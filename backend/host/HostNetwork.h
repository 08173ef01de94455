#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "request/BackendRequest.h"

class HostSettings;

// The restore's settings (HostRestore.h): routes the daemon added or the front end removed and
// default routes of an earlier version's journal through the routing table (RouteTable.h), DNS
// servers of an adapter and mirrored state entries through the network library. Any thread;
// blocks on the kernel and the library.
HostSettings& librarySettings();

// Writes to the daemon log why route `position` (0-based) of the request `operation` is skipped;
// names the field, not its text.
void logRefused(const char* operation, std::size_t position, const std::string& field);

// The network library's calls of the session's host steps (DNS servers and the tunnel's state
// mirror) and the host's addresses they check, beside the routing table (RouteTable.h), through
// which every route goes, and the restore's settings (HostRestore.h): behind one interface so
// that a test stands in for the library. Blocks on the library; any thread.
class HostLibrary {
public:
    virtual ~HostLibrary() = default;
    // The adapter of interface `index`: its name, whether its DNS servers are automatic and, when
    // not, its own servers comma-separated. False when no adapter has that index.
    virtual bool adapterDns(int32_t index, std::string& name, bool& autoDns,
                            std::string& servers) = 0;
    // Makes `servers` (comma-separated) the DNS servers of `adapter`.
    virtual bool setDns(const std::string& servers, const std::string& adapter) = 0;
    // Mirrors the tunnel device's state into the host's network stores.
    virtual void mirror(const std::string& device) = 0;
    // The interface other than `except` that holds `address`; "" when none does.
    virtual std::string interfaceHolding(const std::string& address, const std::string& except) = 0;
};

// The library of the daemon's process (HostNetwork.cpp).
HostLibrary& networkLibrary();
