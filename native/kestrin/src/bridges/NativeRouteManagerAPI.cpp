/*
 * C exports of the route and DNS library on top of OSXRouteManager. Most exports check their
 * pointers, create a fresh manager, run one operation, write a debug line through ALogger and map
 * the result to 0 or -1. Any exception is caught and becomes -1, null or false. Shared frames
 * (routeExport, dnsListExport, watcherExport, methodExport, mirrorExport) carry this pattern,
 * while setRoute and removeRoute choose the manager call from which NetworkRoute fields are set.
 * Arrays handed to the caller are library blocks, and texts arrive as narrow strings widened
 * through records::widen.
 */
#include "bridges/NativeRouteManagerAPI.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "management/osx/OSXRouteManager.h"
#include "records/LibraryBlock.h"
#include "records/TextConversions.h"
#include "utils/ALogger.h"

namespace {

// A signed 32-bit decimal read the way strtol reads it: leading blanks, a sign, digits, the rest
// ignored. Text without digits reads `withoutDigits` when that is 0 or more, else is refused; so
// is a number outside the int range.
bool readNumber(const char* text, int withoutDigits, int& value) {
    char* end = nullptr;
    // Cleared first so that an ERANGE seen below can only come from this strtol call.
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    // No digits were read: "abc" reads 0 for an interface index (withoutDigits 0) but is refused
    // for a metric (withoutDigits -1).
    if (end == text) {
        value = withoutDigits;
        return withoutDigits >= 0;
    }
    // strtol reports overflow of long with ERANGE; the explicit bounds also refuse values that fit
    // a wider long but not an int, such as 3000000000.
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

// The metric and interface index of an add; false when either is refused.
bool readMetricAndIndex(const NetworkRoute& route, int& metric, int& index) {
    // An empty interface index is refused here, where readNumber alone would read it as 0.
    if (route.Metric[0] == '\0' || route.InterfaceIndex[0] == '\0') {
        return false;
    }
    // Only the index must be non-negative; a metric of "-5" is passed on as -5.
    return readNumber(route.Metric, -1, metric) && readNumber(route.InterfaceIndex, 0, index) &&
           index >= 0;
}

// Maps a manager result to the export's: 0 or -1.
int exportResult(long result) { return result >= 0 ? 0 : -1; }

using SuccessLine = std::string (*)(const std::string& dump);
using FailureLine = std::string (*)(const std::string& dump, const std::string& code);

// The frame the four route exports share: dispatch the record, write the success or the failure
// line (the record's dump made after the call), map the result.
int routeExport(const char* category, NetworkRoute* route, long (*dispatch)(NetworkRoute&),
                SuccessLine succeeded, FailureLine failed) {
    try {
        // A null record returns -1 without any debug line.
        if (route == nullptr) {
            return -1;
        }
        const long result = dispatch(*route);
        const std::string dump = getRouteDump(*route);
        ALogger::instance()->debug(
            category, result >= 0 ? succeeded(dump) : failed(dump, getStringFromNum(result)));
        return exportResult(result);
    } catch (...) {
        return -1;
    }
}

// Writes one debug line under `category`; a line that cannot be written does not change the
// export's result.
template <class Message>
void writeLine(const char* category, Message message) noexcept {
    try {
        // The message is built inside the try, so a failing concatenation is swallowed as well as
        // a failing write.
        ALogger::instance()->debug(category, message());
    } catch (...) {
    }
}

// The servers of a comma-separated DNS list, as the managers take them: the spaces and tabs
// around each are dropped ("10.0.0.1, 10.0.0.2" is two servers); any other text stays for the
// manager's address check to refuse.
std::vector<std::wstring> serversOf(const char* dnsList) {
    // split keeps empty items between commas but adds none for a trailing comma, so "a,,b," gives
    // three servers, the middle one empty.
    std::vector<std::wstring> servers = split(to_wstring(dnsList), L',');
    for (std::wstring& server : servers) {
        // A server made only of blanks becomes the empty text rather than being dropped.
        const std::size_t first = server.find_first_not_of(L" \t");
        server = first == std::wstring::npos
                     ? std::wstring()
                     : server.substr(first, server.find_last_not_of(L" \t") - first + 1);
    }
    return servers;
}

// The frame of the four DNS-list exports: run the manager operation, write "Changes have been
// applied" or "Something wrong." with the code, map the result.
template <class Operation>
int dnsListExport(const char* category, Operation operation) noexcept {
    long result = -1;
    try {
        // The manager is built inside the try, so a throwing constructor or operation returns -1
        // and writes no line.
        OSXRouteManager manager;
        result = operation(manager);
    } catch (...) {
        return -1;
    }
    writeLine(category, [&] {
        // On failure the code follows the text directly, as in "Something wrong.-1".
        return result >= 0 ? std::string("Changes have been applied")
                           : "Something wrong." + getStringFromNum(result);
    });
    return exportResult(result);
}

// SetDNSForAdapter and RestoreDNSForAdapter: one preferences change under either name.
int adapterDnsExport(const char* category, const char* dnsList, const char* adapterName) noexcept {
    // Either pointer null gives -1 before any manager exists and writes no line.
    if (dnsList == nullptr || adapterName == nullptr) {
        return -1;
    }
    return dnsListExport(category, [&](OSXRouteManager& manager) {
        return manager.SetDNSForAdapter(to_wstring(adapterName), serversOf(dnsList));
    });
}

// The frame of the two watcher exports.
int watcherExport(const char* category, long (OSXRouteManager::*operation)(), const char* succeeded,
                  const char* failed) noexcept {
    long result = -1;
    try {
        OSXRouteManager manager;
        // A pointer to a member taking no arguments, called on this fresh manager.
        result = (manager.*operation)();
    } catch (...) {
        return -1;
    }
    writeLine(category, [&] {
        // failed is prefixed to the code, as in "Failed to subscribe. Error code: -1".
        return result >= 0 ? std::string(succeeded) : failed + getStringFromNum(result);
    });
    return exportResult(result);
}

// The frame of the two IPv4 method exports: the line only on success.
int methodExport(const char* category, const char* adapterName,
                 long (OSXRouteManager::*operation)(std::wstring), const char* succeeded) noexcept {
    if (adapterName == nullptr) {
        return -1;
    }
    long result = -1;
    try {
        OSXRouteManager manager;
        result = (manager.*operation)(to_wstring(adapterName));
    } catch (...) {
        return -1;
    }
    // A failure returns -1 with no line; any non-negative result becomes 0.
    if (result < 0) {
        return -1;
    }
    // Gives "Adapter en0 was set to static routing"; succeeded carries its own leading space.
    writeLine(category, [&] { return "Adapter " + std::string(adapterName) + succeeded; });
    return 0;
}

// The two state mirror exports: the manager's result as it is, no line.
long mirrorExport(const char* interfaceName,
                  long (OSXRouteManager::*operation)(std::wstring)) noexcept {
    if (interfaceName == nullptr) {
        return -1;
    }
    try {
        OSXRouteManager manager;
        // Returned unmapped, so the caller may see any value the manager gives, not only 0 or -1.
        return (manager.*operation)(to_wstring(interfaceName));
    } catch (...) {
        return -1;
    }
}

// Copies a record text up to its terminator, never past the field.
void copyField(wchar_t (&destination)[512], const wchar_t (&source)[512]) {
    std::size_t i = 0;
    // At most 511 characters are copied, so the destination is terminated even when the source
    // fills all 512 without a terminator.
    for (; i + 1 < 512 && source[i] != L'\0'; ++i) {
        destination[i] = source[i];
    }
    destination[i] = L'\0';
}
}  // namespace

// Clears all six text pointers so setRoute and removeRoute see absent fields as null; a null
// record comes back as it is, and texts the fields pointed to are not released.
NetworkRoute* InitNetworkRoute(NetworkRoute* route) {
    if (route != nullptr) {
        route->NetworkDestAddress = nullptr;
        route->Mask = nullptr;
        route->GatewayAddress = nullptr;
        route->Metric = nullptr;
        route->InterfaceIndex = nullptr;
        route->InterfaceName = nullptr;
    }
    return route;
}

// Frees exactly one block; for an AdapterEntity array this releases the array, not the DNS block
// each entry points to.
void ReleaseArray(void* block) { releaseLibraryBlock(block); }

GateWayInfo* DefaultGateways(int* count) {
    const char* category = "ROUTEMNGRLIBRARY::DefaultGateways";
    GateWayInfo* array = nullptr;
    try {
        // Without a count there is nowhere to report the length, so nothing is fetched.
        if (count == nullptr) {
            ALogger::instance()->debug(category, "No gateways found");
            return nullptr;
        }
        *count = 0;
        OSXRouteManager manager;
        std::size_t listed = 0;
        // The manager hands over a library block and its entry count in listed; the block goes to
        // the caller as it is.
        array = manager.defaultGatewaysBlock(listed);
        if (array == nullptr) {
            return nullptr;
        }
        *count = static_cast<int>(listed);
        ALogger::instance()->debug(category, "Gateways info is retrieved");
        return array;
    } catch (...) {
        // array is non-null here only when the block was already handed over and something after
        // it threw; releasing a null block does nothing.
        releaseLibraryBlock(array);
        if (count != nullptr) *count = 0;
        return nullptr;
    }
}

AdapterEntity* GetAllNetInterfaces(int* count) {
    const char* category = "ROUTEMNGRLIBRARY::GetAllNetInterfaces";
    AdapterEntity* array = nullptr;
    // Counts entries fully copied, so the catch frees only the DNS blocks those copies received.
    std::size_t copied = 0;
    try {
        if (count == nullptr) {
            ALogger::instance()->debug(category, "No interfaces found");
            return nullptr;
        }
        *count = 0;
        OSXRouteManager manager;
        std::vector<AdapterEntity> list = manager.GetAllNetInterfaces();
        // Runs releaseDnsBlocks on the manager's list on return and on throw; each copy receives
        // its own DNS block, so the list's blocks are no longer needed. Declared after list, it is
        // destroyed before it.
        struct Release {
            std::vector<AdapterEntity>& list;
            ~Release() { releaseDnsBlocks(list); }
        } release{list};
        // Each entry then gets a fresh DNS block from copyAdapterEntity.
        array = allocateLibraryArray<AdapterEntity>(list.size());
        for (; copied < list.size(); ++copied) {
            copyAdapterEntity(&array[copied], &list[copied]);
        }
        *count = static_cast<int>(list.size());
        ALogger::instance()->debug(category, "Interfaces info is retrieved");
        return array;
    } catch (...) {
        if (array != nullptr) {
            // Frees the DNS blocks of the entries copied so far, then the array itself.
            for (std::size_t i = 0; i < copied; ++i) {
                releaseLibraryBlock(array[i].DNS);
            }
            releaseLibraryBlock(array);
        }
        if (count != nullptr) {
            *count = 0;
        }
        return nullptr;
    }
}

AdapterEntity* GetNetInterfaceByID(const char* name) {
    const char* category = "ROUTEMNGRLIBRARY::GetNetInterfaceByID";
    AdapterEntity local;
    // Zeroed so that local.DNS stays null unless the manager fills it.
    std::memset(&local, 0, sizeof local);
    AdapterEntity* single = nullptr;
    try {
        if (name == nullptr) {
            ALogger::instance()->debug(category, "Invalid ID was provided");
            return nullptr;
        }
        OSXRouteManager manager;
        if (manager.GetNetInterfaceByID(to_wstring(name), local) < 0) {
            return nullptr;
        }
        single = allocateLibraryArray<AdapterEntity>(1);
        copyAdapterEntity(single, &local);
        // copyAdapterEntity gave the copy its own DNS block, so the block the manager put in local
        // is released here.
        releaseLibraryBlock(local.DNS);
        ALogger::instance()->debug(category, "Interface is found");
        return single;
    } catch (...) {
        releaseLibraryBlock(local.DNS);
        releaseLibraryBlock(single);
        return nullptr;
    }
}

int GetNetAdapterAvailability(const char* name) {
    const char* category = "ROUTEMNGRLIBRARY::GetNetAdapterAvailability";
    try {
        if (name == nullptr) {
            return -1;
        }
        OSXRouteManager manager;
        // -1 stands for no status until the manager sets one.
        AdapterStatus status = static_cast<AdapterStatus>(-1);
        if (manager.GetNetAdapterAvailability(to_wstring(name), status) < 0) {
            ALogger::instance()->debug(
                category, std::string("Failed to retrieve system info for adapter ") + name);
            // A failing call returns whatever status the manager left, which is -1 when it set
            // none.
            return static_cast<int>(status);
        }
        // A successful call that still leaves -1 is reported as the adapter not being found.
        if (static_cast<int>(status) == -1) {
            ALogger::instance()->debug(category, std::string("Adapter ") + name + " is not found");
            return -1;
        }
        ALogger::instance()->debug(category,
                                   std::string("Adapter ") + name +
                                       " is found, status: " + adapterStatusCodeToText(status));
        return static_cast<int>(status);
    } catch (...) {
        return -1;
    }
}

int SetRoute(NetworkRoute* route) {
    return routeExport(
        "ROUTEMNGRLIBRARY::SetRoute", route, setRoute,
        [](const std::string& dump) { return "Route was set " + dump; },
        [](const std::string& dump, const std::string& code) {
            return "Failed to set route " + dump + " Error code: " + code;
        });
}

// Same dispatch as SetRoute: the record's fields, not this export, decide whether a route or a
// default gateway is set. Its lines leave out the dump, and the code follows the failure text
// without a space.
int SetDefaultGateway(NetworkRoute* route) {
    return routeExport(
        "ROUTEMNGRLIBRARY::SetDefaultGateway", route, setRoute,
        [](const std::string&) { return std::string("DefaultGateway was set"); },
        [](const std::string&, const std::string& code) {
            return "Failed to set DefaultGateway" + code;
        });
}

int RemoveRoute(NetworkRoute* route) {
    return routeExport(
        "ROUTEMNGRLIBRARY::RemoveRoute", route, removeRoute,
        [](const std::string& dump) { return "Route was removed: " + dump; },
        [](const std::string& dump, const std::string& code) {
            return "Failed to remove route " + dump + " Error code: " + code;
        });
}

// Same dispatch as RemoveRoute; only the success line leaves out the dump.
int RemoveDefaultGatewayForAddress(NetworkRoute* route) {
    return routeExport(
        "ROUTEMNGRLIBRARY::RemoveDefaultGatewayForAddress", route, removeRoute,
        [](const std::string&) { return std::string("DefaultGateway was removed"); },
        [](const std::string& dump, const std::string& code) {
            return "Failed to remove DefaultGateway for address: " + dump + " Error code: " + code;
        });
}

int RemoveDefaultGateway() {
    const char* category = "ROUTEMNGRLIBRARY::RemoveDefaultGateway";
    try {
        OSXRouteManager manager;
        const long result = manager.RemoveDefaultGateway();
        if (result >= 0) {
            ALogger::instance()->debug(category, "DefaultGateway was removed");
        } else {
            ALogger::instance()->debug(category, "Failed to remove DefaultGateway. Error code: " +
                                                     getStringFromNum(result));
        }
        return exportResult(result);
    } catch (...) {
        return -1;
    }
}

int RemoveListedRoute(const GateWayInfo* entry) {
    const char* category = "ROUTEMNGRLIBRARY::RemoveListedRoute";
    try {
        if (entry == nullptr) {
            ALogger::instance()->debug(category, "No route given");
            return -1;
        }
        OSXRouteManager manager;
        const long result = manager.RemoveListedRoute(*entry);
        // The texts read no further than their arrays: the entry is the caller's.
        auto text = [](const wchar_t(&field)[512]) {
            return to_string(std::wstring(field, ::wcsnlen(field, 512)));
        };
        // The line is built after the removal, so a failure while building it gives -1 even though
        // the route was removed.
        const std::string route = "[dst: " + text(entry->NetworkDestination) +
                                  " mask: " + text(entry->Mask) + " gw: " + text(entry->NextHop) +
                                  "]";
        if (result >= 0) {
            ALogger::instance()->debug(category, "Route was removed: " + route);
        } else {
            ALogger::instance()->debug(category, "Failed to remove route " + route +
                                                     " Error code: " + getStringFromNum(result));
        }
        return exportResult(result);
    } catch (...) {
        return -1;
    }
}

long setRoute(NetworkRoute& route) {
    // Every case below needs the mask.
    if (route.Mask == nullptr) {
        return -1;
    }
    OSXRouteManager manager;
    const std::string mask = route.Mask;
    const bool destination = route.NetworkDestAddress != nullptr;
    const bool gateway = route.GatewayAddress != nullptr;
    const bool metric = route.Metric != nullptr;
    const bool index = route.InterfaceIndex != nullptr;
    const bool interfaceName = route.InterfaceName != nullptr;
    int metricValue = 0;
    int indexValue = 0;

    // The cases are tried in order and the first whose fields are all present decides, even if its
    // numbers are then refused. A record with destination, gateway, metric and index never reaches
    // the interface-name case: index "abc" reads 0 and the route goes to interface 0, while metric
    // "abc" returns -1.
    if (destination && gateway && metric && index) {
        if (!readMetricAndIndex(route, metricValue, indexValue)) {
            return -1;
        }
        // The manager's own result is returned; routeExport maps it to 0 or -1.
        return manager.SetRoute(route.NetworkDestAddress, mask, route.GatewayAddress, metricValue,
                                indexValue);
    }
    // Reached only when the interface index is null; the metric and name must be non-empty, and
    // the metric must have digits.
    if (destination && gateway && metric && interfaceName) {
        if (route.Metric[0] == '\0' || route.InterfaceName[0] == '\0' ||
            !readNumber(route.Metric, -1, metricValue)) {
            return -1;
        }
        return manager.SetRoute(route.NetworkDestAddress, mask, route.GatewayAddress, metricValue,
                                std::string(route.InterfaceName));
    }
    // Reached only without a destination, since the first case took every record that also had
    // one.
    if (gateway && metric && index) {
        if (!readMetricAndIndex(route, metricValue, indexValue)) {
            return -1;
        }
        return manager.SetDefaultGateway(route.GatewayAddress, mask, metricValue, indexValue);
    }
    // Destination and gateway without a usable metric pairing: any metric text is ignored, and the
    // mask goes along with the two addresses.
    if (destination && gateway) {
        return manager.SetDefaultGatewayForAddress(route.NetworkDestAddress, mask,
                                                   route.GatewayAddress);
    }
    // Any other combination, such as a gateway alone, is refused.
    return -1;
}

long removeRoute(NetworkRoute& route) {
    // Destination and mask are required; a present gateway selects the three-argument manager
    // call.
    if (route.NetworkDestAddress == nullptr || route.Mask == nullptr) {
        return -1;
    }
    OSXRouteManager manager;
    const long result =
        route.GatewayAddress != nullptr
            ? manager.RemoveRoute(route.NetworkDestAddress, route.Mask, route.GatewayAddress)
            : manager.RemoveRoute(route.NetworkDestAddress, route.Mask);
    return result >= 0 ? 0 : -1;
}

std::string getRouteDump(NetworkRoute& route) {
    auto field = [](const char* text) { return std::string(text != nullptr ? text : "n/a"); };
    return "[dst: " + field(route.NetworkDestAddress) + " mask: " + field(route.Mask) +
           " gw: " + field(route.GatewayAddress) + "]";
}

void copyAdapterEntity(AdapterEntity* destination, const AdapterEntity* source) {
    if (destination == nullptr || source == nullptr) {
        return;
    }
    destination->DnsArraySize = source->DnsArraySize;
    destination->Index = source->Index;
    destination->InterfaceIndex = source->InterfaceIndex;
    destination->IsDHCPEnabled = source->IsDHCPEnabled;
    destination->IsAutoDNS = source->IsAutoDNS;
    destination->Metric = source->Metric;

    copyField(destination->Caption, source->Caption);
    copyField(destination->DefaultIPGateway, source->DefaultIPGateway);
    copyField(destination->Reserved, source->Reserved);
    copyField(destination->IPAddress, source->IPAddress);
    copyField(destination->NetMask, source->NetMask);
    copyField(destination->UUID, source->UUID);

    // A negative DnsArraySize copies no DNS entries, although the DnsArraySize copied above keeps
    // the negative value.
    const int count = source->DnsArraySize > 0 ? source->DnsArraySize : 0;
    // destination->DNS is replaced by a new block, so the destination must not own a block that
    // still needs releasing.
    destination->DNS = allocateLibraryArray<wchar_t[512]>(count);
    for (int i = 0; i < count; ++i) {
        copyField(destination->DNS[i], source->DNS[i]);
    }
}

std::wstring to_wstring(std::string text) { return records::widen(text); }

std::string to_string(std::wstring text) { return records::narrow(text); }

std::vector<std::wstring> split(std::wstring text, wchar_t delimiter) {
    // Cut by hand: a wide stream takes wchar_t(-1), a widened byte 0xFF, for the end of input.
    std::vector<std::wstring> items;
    // Empty text gives no items; "a,,b," gives "a", "" and "b", since the loop stops once start
    // reaches the end.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(delimiter, start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

std::string getStringFromNum(long code) {
    char buffer[100];
    // The code is cast to int before formatting; the buffer has room for any int.
    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(code));
    return buffer;
}

std::string adapterStatusCodeToText(AdapterStatus status) {
    // Any value other than the three named statuses, -1 included, reads UNKNOWN.
    switch (static_cast<int>(status)) {
        case AdapterStatus::AVAILABLE:
            return "AVAILABLE";
        case AdapterStatus::DISCONNECTED:
            return "DISCONNECTED";
        case AdapterStatus::DISABLED:
            return "DISABLED";
        default:
            return "UNKNOWN";
    }
}

int SetDNSForAdapter(const char* dnsList, const char* adapterName) {
    return adapterDnsExport("ROUTEMNGRLIBRARY::SetDNSForAdapter", dnsList, adapterName);
}

int RestoreDNSForAdapter(const char* dnsList, const char* adapterName) {
    return adapterDnsExport("ROUTEMNGRLIBRARY::RestoreDNSForAdapter", dnsList, adapterName);
}

int SetDNS(const char* dnsList) {
    // A null list returns -1 before any manager exists and writes no line.
    if (dnsList == nullptr) {
        return -1;
    }
    return dnsListExport("ROUTEMNGRLIBRARY::SetDNS", [&](OSXRouteManager& manager) {
        return manager.SetDNS(serversOf(dnsList));
    });
}

int RemoveDNS(const char* dnsList) {
    if (dnsList == nullptr) {
        return -1;
    }
    return dnsListExport("ROUTEMNGRLIBRARY::RemoveDNS", [&](OSXRouteManager& manager) {
        // RemoveDNS receives the same trimmed list that SetDNS would.
        return manager.RemoveDNS(serversOf(dnsList));
    });
}

int SubscribeDNSChanges() {
    return watcherExport("ROUTEMNGRLIBRARY::SubscribeDNSChanges",
                         &OSXRouteManager::SubscribeDNSChanges, "Subscribed",
                         "Failed to subscribe. Error code: ");
}

int UnsubscribeDNSChanges() {
    return watcherExport("ROUTEMNGRLIBRARY::UnsubscribeDNSChanges",
                         &OSXRouteManager::UnsubscribeDNSChanges, "Unsubscribed",
                         "Failed to unsubscribe. Error code: ");
}

int DhcpToStatic(const char* adapterName) {
    return methodExport("ROUTEMNGRLIBRARY::DhcpToStatic", adapterName,
                        &OSXRouteManager::DhcpToStatic, " was set to static routing");
}

int StaticToDhcp(const char* adapterName) {
    return methodExport("ROUTEMNGRLIBRARY::StaticToDhcp", adapterName,
                        &OSXRouteManager::StaticToDhcp, " was set to DHCP routing");
}

long SetDNSOverDHCP(DNSOverDHCP* request) {
    const char* category = "ROUTEMNGRLIBRARY::SetDNSOverDHCP";
    // A null request returns -1 with no line.
    if (request == nullptr) {
        return -1;
    }
    long result = -1;
    std::string error;
    try {
        OSXRouteManager manager;
        // A host's name without a terminator ends with the field.
        const std::size_t length = wcsnlen(request->Adapter, 512);
        // Mode 1 passes true; any other value, 2 included, passes false.
        result = manager.SetDNSOverDHCP(std::wstring(request->Adapter, length), request->Mode == 1,
                                        request->DNS, error);
    } catch (...) {
        return -1;
    }
    // When the manager filled error, its text replaces the numeric code in the failure line.
    writeLine(category, [&] {
        if (result >= 0) {
            return std::string("DNS setting was applied");
        }
        return "Failed to apply DNS setting: " +
               (error.empty() ? "error code: " + getStringFromNum(result) : error);
    });
    // Returned unmapped, unlike the exports that give only 0 or -1.
    return result;
}

bool IsDNSOverDHCP(const char* adapterName) {
    const char* category = "ROUTEMNGRLIBRARY::IsDNSOverDHCP";
    if (adapterName == nullptr) {
        return false;
    }
    // False stands for a null name, a throw or a negative answer alike; the caller cannot tell
    // them apart.
    bool answer = false;
    std::string error;
    try {
        OSXRouteManager manager;
        answer = manager.IsDNSOverDHCP(to_wstring(adapterName), error);
    } catch (...) {
        return false;
    }
    // The manager's error text is logged whenever it is set, whatever the answer.
    if (!error.empty()) {
        writeLine(category, [&] { return error; });
    }
    return answer;
}

long SetIPv6Resolve(const char* interfaceName) {
    return mirrorExport(interfaceName, &OSXRouteManager::SetIPv6Resolve);
}

long RemoveIPv6Resolve(const char* interfaceName) {
    return mirrorExport(interfaceName, &OSXRouteManager::RemoveIPv6Resolve);
}
