#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "request/BackendRequest.h"

class HostSettings;

// The restore's settings outside the kernel's routing table (HostRestore.h) through the network
// library: DNS servers of an adapter, mirrored state entries, routes the daemon added, default
// routes of an earlier version's journal. Any thread; blocks on the library.
HostSettings& librarySettings();

// Writes to the daemon log why route `position` (0-based) of the request `operation` is skipped;
// names the field, not its text.
void logRefused(const char* operation, std::size_t position, const std::string& field);

// The network library's calls of the session's host steps, and the host's addresses and host
// routes they check, beside the routing table (RouteTable.h) and the restore's settings
// (HostRestore.h): behind one interface so that a test stands in for the library. Blocks on
// the library; any thread.
class HostLibrary {
public:
    virtual ~HostLibrary() = default;
    // The first default route (destination and mask 0.0.0.0) of the library's table: its
    // interface, gateway and metric, each written only when `found`. False when the table cannot
    // be read.
    virtual bool defaultRoute(bool& found, int32_t& index, std::string& gateway,
                              int32_t& metric) = 0;
    // The adapter of interface `index`: its name, whether its DNS servers are automatic and, when
    // not, its own servers comma-separated. False when no adapter has that index.
    virtual bool adapterDns(int32_t index, std::string& name, bool& autoDns,
                            std::string& servers) = 0;
    // Whether the table lists the route to `destination`/`mask` via `gateway` (any gateway when
    // empty): 1 yes, 0 no, -1 when the table cannot be read.
    virtual int routeListing(const std::string& destination, const std::string& mask,
                             const std::string& gateway) = 0;
    // Removes the reported routes that run through `tunnelDevice` (and no other).
    virtual void removeTunnelRoutes(const std::vector<fw_request::RouteInfo>& reported,
                                    const std::string& tunnelDevice) = 0;
    // Adds the route (its texts checked already; `position` the request's, for the log) on the
    // interface `index`; whether the library added it.
    virtual bool addRoute(std::size_t position, const fw_request::RouteInfo& route,
                          const std::string& index) = 0;
    // Makes `servers` (comma-separated) the DNS servers of `adapter`.
    virtual bool setDns(const std::string& servers, const std::string& adapter) = 0;
    // Mirrors the tunnel device's state into the host's network stores.
    virtual void mirror(const std::string& device) = 0;
    // One entry of the table as removeRoutes sees it, with the call that removes exactly it
    // (whether it went).
    using ListedVisit = std::function<void(const std::string& gateway, int32_t index,
                                           int32_t metric, const std::function<bool()>& remove)>;
    // Gives `visit`, in the table's order, each entry to the route's destination and mask (through
    // its gateway when it names one), from one reading; false when the table cannot be read.
    virtual bool visitListed(const fw_request::RouteInfo& route, const ListedVisit& visit) = 0;
    // Whether the host has a host route of its own to `address` (IPv6 too).
    virtual bool hasHostRoute(const std::string& address) = 0;
    // The interface other than `except` that holds `address`; "" when none does.
    virtual std::string interfaceHolding(const std::string& address, const std::string& except) = 0;
};

// The library of the daemon's process (HostNetwork.cpp).
HostLibrary& networkLibrary();
