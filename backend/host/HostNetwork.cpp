// What the daemon asks of the network library: DNS servers of an adapter, the tunnel's state
// mirror and the host's addresses (HostLibrary), and the restore's settings, whose routes go
// through the daemon's routing table (RouteTable.h) like every other route of the daemon.
#include "host/HostNetwork.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/Utilities.h"
#include "bridges/NativeRouteManagerAPI.h"
#include "host/HostRestore.h"
#include "host/PacketFilter.h"
#include "host/RouteTable.h"
#include "host/RouteText.h"
#include "host/TunnelDevice.h"

using fw_request::RouteInfo;

namespace {

const char* const kAnyAddress = "0.0.0.0";
const char* const kHalfMask = "128.0.0.0";
const char* const kHostMask = "255.255.255.255";

// A library text as bytes through the C library's conversion, cut to `limit` bytes; empty when
// it does not convert.
std::string converted(const wchar_t* text, std::size_t limit) {
    std::string bytes(limit, '\0');
    const std::size_t length = std::wcstombs(&bytes[0], text, limit);
    if (length == static_cast<std::size_t>(-1)) {
        return "";
    }
    bytes.resize(length);
    return bytes;
}

// A library text as bytes, one byte per wide character.
std::string narrowed(const wchar_t* text) {
    std::string bytes;
    for (std::size_t i = 0; i < 512 && text[i] != L'\0'; ++i) {
        bytes.push_back(static_cast<char>(text[i]));
    }
    return bytes;
}

// The blocks an entry owns: an interface entry its DNS block.
void releaseOwnBlocks(const AdapterEntity& adapter) { ReleaseArray(adapter.DNS); }

// An array the library handed out, given back with the blocks its entries own when the scope
// ends.
template <class Entry>
class LibraryArray {
public:
    explicit LibraryArray(Entry* (*list)(int*)) : entries(list(&length)) {
        if (entries == nullptr) {
            length = 0;
        }
    }
    ~LibraryArray() {
        for (int i = 0; i < length; ++i) {
            releaseOwnBlocks(entries[i]);
        }
        ReleaseArray(entries);
    }
    LibraryArray(const LibraryArray&) = delete;
    LibraryArray& operator=(const LibraryArray&) = delete;

    // False when the library could not make the list (the table could not be read).
    bool valid() const { return entries != nullptr; }
    int count() const { return length; }
    const Entry& operator[](int i) const { return entries[i]; }

private:
    int length = 0;  // before entries: a failed dump leaves it as it was
    Entry* entries;
};

// Adds the default route via `gateway` on interface `index` with `metric` back; true when it is
// in the table afterwards (also when it already was).
bool putBackDefaultRoute(const std::string& gateway, long long index, long long metric) {
    return kernelRouteTable().putBackDefault(gateway, index, metric);
}

// The restore's settings: routes through the routing table, the rest through the library.
class LibrarySettings : public HostSettings {
public:
    bool putBackDefaultRoute(const std::string& gateway, long long index,
                             long long metric) override {
        return ::putBackDefaultRoute(gateway, index, metric);
    }
    bool setDns(const std::string& adapter, const std::string& servers) override {
        return SetDNSForAdapter(servers.c_str(), adapter.c_str()) == 0;
    }
    bool removeRoute(const std::string& destination, const std::string& mask,
                     const std::string& gateway) override {
        // A route through the tunnel goes with the tunnel's interface.
        return kernelRouteTable().removeRoutesTo(destination, mask, gateway);
    }
    bool removeMirror(const std::string& name) override {
        return RemoveIPv6Resolve(name.c_str()) == 0;
    }
    bool removePacketFilter(const std::string&) override {
        const std::string error = runNftables(filterrules::removeScript());
        if (!error.empty()) {
            writeLog("Cannot remove the kill switch's packet filter: " + error);
        }
        return error.empty();
    }
    bool addRoute(const std::string& destination, const std::string& mask,
                  const std::string& gateway, long long index, long long metric) override {
        // On the interface it was taken from.
        GatewayRoute route;
        route.destination = destination;
        route.mask = mask;
        route.gateway = gateway;
        route.interfaceIndex = index > 0 && index <= INT32_MAX ? static_cast<int>(index) : 0;
        route.metric = static_cast<std::uint32_t>(metric);
        return kernelRouteTable().addRoute(route);
    }
};

}  // namespace

HostSettings& librarySettings() {
    static LibrarySettings settings;
    return settings;
}

void logRefused(const char* operation, std::size_t position, const std::string& field) {
    writeLog(std::string(operation) + ": refused route " + std::to_string(position + 1) + ": " +
             field + " is not valid");
}

namespace {

// The session's host steps' calls of the network library.
class LibraryCalls : public HostLibrary {
public:
    bool adapterDns(int32_t index, std::string& name, bool& autoDns,
                    std::string& servers) override {
        const LibraryArray<AdapterEntity> adapters(GetAllNetInterfaces);
        for (int i = 0; i < adapters.count(); ++i) {
            const AdapterEntity& adapter = adapters[i];
            if (adapter.InterfaceIndex != index) {
                continue;
            }
            name = converted(adapter.UUID, 511);
            autoDns = adapter.IsAutoDNS != 0;
            if (!autoDns) {
                for (int server = 0; server < adapter.DnsArraySize; ++server) {
                    servers += (server == 0 ? "" : ",") + narrowed(adapter.DNS[server]);
                }
            }
            return true;
        }
        return false;
    }
    bool setDns(const std::string& servers, const std::string& adapter) override {
        return SetDNSForAdapter(servers.c_str(), adapter.c_str()) == 0;
    }
    void mirror(const std::string& device) override { SetIPv6Resolve(device.c_str()); }
    std::string interfaceHolding(const std::string& address, const std::string& except) override {
        return ::interfaceHolding(address, except);
    }
};

}  // namespace

HostLibrary& networkLibrary() {
    static LibraryCalls library;
    return library;
}
