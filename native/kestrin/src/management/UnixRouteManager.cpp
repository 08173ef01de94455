/*
 * Implements the route manager for a BSD-style host. Interfaces come from getifaddrs, each IPv4
 * entry joined with the resolver's servers from _res and with a default gateway found in a sysctl
 * routing dump; routes are looked up through DefaultGateways. DNS servers change only system-wide,
 * by tagged edits of the resolver file whose path resolvConfPath gives at each call. Two statics
 * serve every manager object: s_dnsUUID tags the edited lines and names the backup, so RemoveDNS
 * undoes only what this process's SetDNS wrote, and s_fileWatcher is the single watcher that
 * subscribing creates or restarts and unsubscribing deletes.
 */
#include "management/UnixRouteManager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "bsdnet/Route.h"
#include "management/ManagementUtils.h"
#include "management/RoutingDump.h"
#include "records/LibraryBlock.h"
#include "records/TextConversions.h"
#include "utils/ALogger.h"
#include "utils/osx/OSXFileWatcher.h"

// Empty until the first saveDNSToFile, then 32 hexadecimal characters (generate_hex(16)) for the
// rest of the process; it tags the resolver lines and ends the backup name.
std::string UnixRouteManager::s_dnsUUID;
// Null until the first subscription; stopFileWatcher deletes it and sets it back to null.
FileWatcher* UnixRouteManager::s_fileWatcher = nullptr;

// A mutable pointer, read afresh at each call, so pointing it elsewhere affects the next call; it
// may be null.
const char* resolvConfPath = "/var/run/resolv.conf";

namespace {

const std::string cBackupDir = "/var/db";
// The backup name is this base followed by s_dnsUUID, so once an id exists the name ends in 32
// hexadecimal characters.
const std::string cBackupNameBase = "/var/db/resolv.conf-";
const std::string cOwner = "ostrel";
const std::string cNotAnAddress = "A DNS server is not a numeric IP address: nothing was changed";
const char* const kInterfacesCategory = "UnixRouteManager::GetAllNetInterfaces";

// The resolver file's path as the host set it now; a null path names no file.
std::string currentResolverPath() {
    const char* path = resolvConfPath;
    return path != nullptr ? path : "";
}

// Only a bare address may become a "nameserver" line: no other text, no character that narrowing
// would turn into a different one.
bool serversAreAddresses(const std::vector<std::wstring>& servers) {
    for (const std::wstring& server : servers) {
        for (wchar_t c : server) {
            // wchar_t may be signed, so negative values are refused too; every accepted character
            // is ASCII and narrows unchanged. An empty list passes.
            if (c < 0 || c > 0x7F) {
                return false;
            }
        }
        if (!isNumericAddress(records::narrow(server))) {
            return false;
        }
    }
    return true;
}

// Deleter that lets every path out of a scope free the list exactly once.
struct FreeIfAddrs {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, FreeIfAddrs>;

// The interface-address list; empty when the system cannot deliver one.
IfAddrsList readInterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        // A failed call yields a null list, which callers walk as one with no entries.
        return IfAddrsList();
    }
    return IfAddrsList(list);
}

// Hands the first entity that `matches` to `out` (its DNS block with it) and releases the
// blocks of the others.
template <class Match>
long takeFirstMatch(std::vector<AdapterEntity> list, AdapterEntity& out, Match matches) {
    const AdapterEntity* found = nullptr;
    for (const AdapterEntity& entity : list) {
        if (matches(entity)) {
            found = &entity;
            break;
        }
    }
    // The chosen entity's block is kept and the copy in out carries it, so the caller must release
    // it; with no match every block is released and out stays as it was.
    releaseDnsBlocks(list, found);
    if (found == nullptr) {
        return -1;
    }
    out = *found;
    return 0;
}

// Appends the listed routes whose `field` reads `text` exactly; a failed listing adds nothing.
void appendListedRoutes(RouteManager& manager, wchar_t (GateWayInfo::*field)[512],
                        const std::string& text, std::vector<GateWayInfo>& routes) {
    std::vector<GateWayInfo> listed;
    // The listing's result is ignored, so a failed listing leaves listed empty. Matches are
    // appended, never cleared, so earlier entries of routes stay.
    manager.DefaultGateways(listed);
    const std::wstring wide = records::widen(text);
    for (const GateWayInfo& route : listed) {
        if (wide == route.*field) {
            routes.push_back(route);
        }
    }
}

}  // namespace

std::vector<AdapterEntity> UnixRouteManager::GetAllNetInterfaces() {
    std::vector<AdapterEntity> list;
    // Each returned entity owns a DNS block that the caller must release.
    getEnabledNetInterfaces(list);
    return list;
}

int UnixRouteManager::getEnabledNetInterfaces(std::vector<AdapterEntity>& list) {
    IfAddrsList addresses = readInterfaceAddresses();
    const std::size_t firstNew = list.size();
    try {
        int appended = 0;
        // One entity per IPv4 address entry, so an interface with two IPv4 addresses appears twice
        // and one with none not at all.
        for (const ifaddrs* entry = addresses.get(); entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
                continue;
            }
            // Reloads the resolver state for every entry, so each entity gets the server list as
            // the configuration stands at that moment.
            res_init();

            AdapterEntity entity;
            std::memset(&entity, 0, sizeof entity);
            ifreq request;
            std::memset(&request, 0, sizeof request);
            std::strncpy(request.ifr_name, entry->ifa_name, IFNAMSIZ - 1);

            // A negative server count is taken as none.
            const int servers = _res.nscount > 0 ? _res.nscount : 0;
            entity.DnsArraySize = servers;
            entity.DNS = allocateLibraryArray<wchar_t[512]>(servers);
            for (int i = 0; i < servers; ++i) {
                // The resolver keeps an IPv6 server elsewhere and leaves this slot's IPv4 field
                // as an earlier configuration left it: such a slot reads as 0.0.0.0.
                in_addr server = _res.nsaddr_list[i].sin_addr;
                if (_res.nsaddr_list[i].sin_family != AF_INET) {
                    server.s_addr = INADDR_ANY;
                }
                char text[16] = {};
                ::inet_ntop(AF_INET, &server, text, sizeof text);
                copyAtoW(entity.DNS[i], text);
            }

            // Counts the entities this call appended, starting at 0 even when list already held
            // entries: with 2 entries there before, the first new one still gets 0.
            entity.Index = appended;
            entity.InterfaceIndex = static_cast<int>(::if_nametoindex(entry->ifa_name));
            // getInterfaceInfo clears the union before the request, so the metric is never taken
            // from other data left in it.
            getInterfaceInfo(request, AF_INET, SIOCGIFMETRIC);
            entity.Metric = request.ifr_metric;

            copyAtoW(entity.IPAddress, loggedAddressText(entry->ifa_addr, kInterfacesCategory));
            // Without a netmask the field stays zeroed, which reads as empty text.
            if (entry->ifa_netmask != nullptr) {
                copyAtoW(entity.NetMask,
                         loggedAddressText(entry->ifa_netmask, kInterfacesCategory));
            }
            // The interface name serves as the UUID, which GetNetInterfaceByID and setIpAddr match
            // on.
            copyAtoW(entity.UUID, entry->ifa_name);
            // Reads a whole routing dump for every address entry; the result is empty when no IPv4
            // default route uses this interface.
            copyAtoW(entity.DefaultIPGateway, get_macDefaultGateway(entry->ifa_name));

            entity.IsDHCPEnabled = 0;
            // isDHCPConfiguredDNS returns false, so IsAutoDNS is 0 here.
            entity.IsAutoDNS = isDHCPConfiguredDNS(entity) ? 1 : 0;
            list.push_back(entity);
            ++appended;
        }
    } catch (...) {
        // Leave the list as it was, without blocks that nobody would release.
        for (std::size_t i = firstNew; i < list.size(); ++i) {
            releaseLibraryBlock(list[i].DNS);
        }
        list.resize(firstNew);
        throw;
    }
    return 0;
}

long UnixRouteManager::GetNetInterfaceByID(std::wstring adapterName, AdapterEntity& entity) {
    return takeFirstMatch(GetAllNetInterfaces(), entity, [&](const AdapterEntity& candidate) {
        // The first IPv4 address entry of the interface with that name is the one returned.
        return adapterName == candidate.UUID;
    });
}

long UnixRouteManager::getNetInterfaceByIndex(int interfaceIndex, AdapterEntity& entity) {
    return takeFirstMatch(GetAllNetInterfaces(), entity, [&](const AdapterEntity& candidate) {
        return candidate.InterfaceIndex == interfaceIndex;
    });
}

long UnixRouteManager::getNetInterfaceByAddr(std::string address, AdapterEntity& entity) {
    const std::wstring wide = records::widen(address);
    return takeFirstMatch(GetAllNetInterfaces(), entity, [&](const AdapterEntity& candidate) {
        // Exact text match on the dotted IPv4 address.
        return wide == candidate.IPAddress;
    });
}

long UnixRouteManager::GetNetAdapterAvailability(std::wstring adapterName, AdapterStatus& status) {
    if (adapterName.empty()) {
        return -1;
    }
    // -1 marks that no entry of this name has been seen; it is returned as is, still with a result
    // of 0, when the interface has no entry at all.
    status = static_cast<AdapterStatus>(-1);
    const std::string name = toString(adapterName.c_str());
    IfAddrsList addresses = readInterfaceAddresses();
    for (const ifaddrs* entry = addresses.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || name != entry->ifa_name) {
            continue;
        }
        const bool up = (entry->ifa_flags & IFF_UP) != 0;
        // An IPv4 address decides: up gives AVAILABLE, down gives DISCONNECTED, and the walk ends.
        if (entry->ifa_addr->sa_family == AF_INET) {
            status = up ? AdapterStatus::AVAILABLE : AdapterStatus::DISCONNECTED;
            break;
        }
        // Other entries, link-level or IPv6, count only until an IPv4 one appears, and only the
        // first of them sets the status: an up interface with no IPv4 address reads as
        // DISCONNECTED, a down one as DISABLED.
        if (static_cast<int>(status) == -1) {
            status = up ? AdapterStatus::DISCONNECTED : AdapterStatus::DISABLED;
        }
    }
    return 0;
}

long UnixRouteManager::getInterfaceInfo(ifreq& request, int family, int requestCode) {
    // Only the union is cleared, so the caller's ifr_name stays.
    std::memset(&request.ifr_ifru, 0, sizeof request.ifr_ifru);
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without a socket the request fails on the invalid descriptor and -1 comes back.
    const long result = ::ioctl(fd, requestCode, &request);
    if (fd >= 0) {
        ::close(fd);
    }
    return result;
}

unsigned int UnixRouteManager::getIpAddr(std::wstring address) {
    in_addr parsed;
    if (::inet_pton(AF_INET, toString(address.c_str()).c_str(), &parsed) != 1) {
        return INADDR_NONE;
    }
    // Network byte order, as setIpAddr takes it.
    return parsed.s_addr;
}

long UnixRouteManager::setIpAddr(AdapterEntity& entity, unsigned int address) {
    ifreq request;
    std::memset(&request, 0, sizeof request);
    // Truncated to IFNAMSIZ - 1 characters; the memset keeps the name terminated.
    std::strncpy(request.ifr_name, toString(entity.UUID).c_str(), IFNAMSIZ - 1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    std::memcpy(&request.ifr_addr, &in, sizeof in);
    const long result = ::ioctl(fd, SIOCSIFADDR, &request);
    if (result < 0) {
        ALogger::instance()->error("UnixRouteManager::setIpAddr", "Cannot setup the IP address");
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return result;
}

long UnixRouteManager::restartNetworkInterface(std::wstring interfaceName) {
    const char* category = "UnixRouteManager::restartNetworkInterface";
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, toString(interfaceName.c_str()).c_str(), IFNAMSIZ - 1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    // The flags are read first so that only IFF_UP changes in what is written back.
    long result = ::ioctl(fd, SIOCGIFFLAGS, &request);
    if (result < 0) {
        ALogger::instance()->error(category, "Cannot obtain adapter flags");
    } else {
        request.ifr_flags &= ~IFF_UP;
        ::ioctl(fd, SIOCSIFFLAGS, &request);
        // The wait reads the flags into request again, so the bring-up below starts from the
        // latest flags.
        waitForAdapterStateChanged(fd, &request, 10, 500, static_cast<short>(~IFF_RUNNING));
        request.ifr_flags |= IFF_UP;
        // Only this bring-up decides the result; the outcome of the take-down is not checked.
        result = ::ioctl(fd, SIOCSIFFLAGS, &request);
        waitForAdapterStateChanged(fd, &request, 6, 500, IFF_RUNNING);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return result;
}

long UnixRouteManager::waitForAdapterStateChanged(int socket, ifreq* request, int tries,
                                                  int pauseMilliseconds, short mask) {
    // Reads the flags at most tries times and returns the last read's result. The loop repeats
    // only while a read fails, so the first successful read ends it, after one pause when no bit
    // of mask is set. With tries of 0 or less nothing is read and -1 comes back.
    long result = -1;
    int count = 0;
    while (result < 0 && count < tries) {
        result = ::ioctl(socket, SIOCGIFFLAGS, request);
        ++count;
        if (request->ifr_flags & mask) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds));
    }
    return result;
}

long UnixRouteManager::getGatewayByDestAddress(std::string destination,
                                               std::vector<GateWayInfo>& routes) {
    // Always 0: matches are appended to routes, and a failed listing simply adds none.
    appendListedRoutes(*this, &GateWayInfo::NetworkDestination, destination, routes);
    return 0;
}

long UnixRouteManager::getGatewayByAddress(std::string gateway, std::vector<GateWayInfo>& routes) {
    appendListedRoutes(*this, &GateWayInfo::NextHop, gateway, routes);
    return 0;
}

bool UnixRouteManager::isDHCPConfiguredDNS(AdapterEntity&) { return false; }

long UnixRouteManager::SetDNSForAdapter(std::wstring, std::vector<std::wstring>) {
    ALogger::instance()->error(
        "UnixRouteManager::SetDNS",
        "Currently there's no possibility to set DNS for a specific adapter on this OS");
    // Always fails, because resolver servers are set only system-wide here.
    return -1;
}

long UnixRouteManager::RemoveDNSForAdapter(std::wstring) {
    ALogger::instance()->error(
        "UnixRouteManager::RemoveDNSForAdapter",
        "Currently there's no possibility to set DNS for a specific adapter on this OS");
    return -1;
}

long UnixRouteManager::SetDNS(std::vector<std::wstring> servers) {
    const std::string category = "UnixRouteManager::SetDNS";
    // Checked before any permission change, so a bad list leaves both the file and its mode alone.
    if (!serversAreAddresses(servers)) {
        ALogger::instance()->error(category, cNotAnAddress);
        return -1;
    }
    if (!handleDNSFilePermissions(currentResolverPath().c_str(), category)) {
        return -1;
    }
    return saveDNSToFile(servers, category) ? 0 : -1;
}

long UnixRouteManager::RemoveDNS(std::vector<std::wstring>) {
    const std::string category = "UnixRouteManager::RemoveDNS";
    // The servers argument is not used: every line tagged with cOwner and the current s_dnsUUID is
    // removed.
    const std::string path = currentResolverPath();
    if (!handleDNSFilePermissions(path.c_str(), category)) {
        return -1;
    }
    // The backup is the only record of the earlier file while the edit is still in place.
    if (!removeCustomInfo(path, cOwner, s_dnsUUID)) {
        return -1;
    }
    deleteResolvConfBackup();
    return 0;
}

bool UnixRouteManager::handleDNSFilePermissions(const char* path, std::string category) {
    struct stat status;
    const bool known = ::stat(path, &status) == 0;
    // With the owner's write bit already set there is nothing to change; only the bit is checked,
    // not whether this process may write.
    if (known && (status.st_mode & S_IWUSR) != 0) {
        return true;
    }
    // Example: a file of mode 0444 becomes 0644, any setuid, setgid or sticky bit kept through the
    // 07777 mask; a file that stat cannot see fails here.
    ALogger::instance()->debug(
        category, "File " + std::string(path) + " has no write permissions. Try to set them");
    // Only the owner's write bit: everybody else must go on reading the resolver file.
    if (!known || ::chmod(path, (status.st_mode & 07777) | S_IWUSR) != 0) {
        ALogger::instance()->error(category,
                                   "Failed to set write permissions for file " + std::string(path));
        return false;
    }
    return true;
}

bool UnixRouteManager::saveDNSToFile(std::vector<std::wstring> servers, std::string category) {
    // Checked again for callers that come here without SetDNS's check; after it, narrowing below
    // keeps every character.
    if (!serversAreAddresses(servers)) {
        ALogger::instance()->error(category, cNotAnAddress);
        return false;
    }
    if (s_dnsUUID.empty()) {
        // Created once and kept, so later saves and RemoveDNS use the same tag and the same backup
        // name.
        s_dnsUUID = generate_hex(16);
    }
    const std::string path = currentResolverPath();
    // A failed backup is only logged, and the edit goes ahead.
    if (!createResolvConfBackup(path.c_str())) {
        ALogger::instance()->debug(category, "Failed to create backup file for " + path);
    }
    std::vector<std::string> narrowed;
    for (const std::wstring& server : servers) {
        narrowed.push_back(records::narrow(server));
    }
    return setCustomInfo(path, cOwner, s_dnsUUID, narrowed);
}

bool UnixRouteManager::createResolvConfBackup(const char* path) {
    struct stat status;
    // A missing directory is created with mode 0700, less the creation mask; when stat fails for
    // any other reason, mkdir is tried as well.
    if (::stat(cBackupDir.c_str(), &status) != 0 && ::mkdir(cBackupDir.c_str(), 0700) != 0) {
        return false;
    }
    // An unreadable resolver file leaves the earlier backup, never an empty one.
    std::string content;
    std::string error;
    // Written through replaceFileContent, so an existing backup is replaced whole or left
    // untouched.
    return readWholeFile(path, content, error) &&
           replaceFileContent(cBackupNameBase + s_dnsUUID, content, error);
}

// The result of remove is ignored, so a missing backup is no error.
void UnixRouteManager::deleteResolvConfBackup() { ::remove((cBackupNameBase + s_dnsUUID).c_str()); }

long UnixRouteManager::SubscribeDNSChanges() {
    // A host may have set the path to null: that is no path at all.
    const char* path = resolvConfPath;
    // Always 0, whether or not the watcher could start.
    startFileWatcher(path != nullptr ? path : "");
    return 0;
}

long UnixRouteManager::UnsubscribeDNSChanges() {
    stopFileWatcher();
    return 0;
}

void UnixRouteManager::startFileWatcher(std::string path) {
    // One watcher for all managers: a running one is stopped and pointed at the new path rather
    // than a second one being made.
    if (s_fileWatcher != nullptr) {
        s_fileWatcher->stop();
    } else {
        s_fileWatcher = new OSXFileWatcher(&UnixRouteManager::watchedFileModifiedCallback);
    }
    s_fileWatcher->start(path);
}

void UnixRouteManager::stopFileWatcher() {
    // Without a watcher nothing happens, so a second unsubscribe does nothing.
    if (s_fileWatcher == nullptr) return;
    s_fileWatcher->stop();
    // The destructor waits until the worker has released its stream.
    delete s_fileWatcher;
    s_fileWatcher = nullptr;
}

void UnixRouteManager::watchedFileModifiedCallback() {}

long UnixRouteManager::SetDNSOverDHCP(std::wstring, bool, std::vector<std::string>,
                                      std::string& error) {
    // Always -1, with the reason in error.
    error = "DNS over DHCP functionality is not implemented for *NIX systems";
    return -1;
}

bool UnixRouteManager::IsDNSOverDHCP(std::wstring, std::string& error) {
    error = "DNS over DHCP functionality is not implemented for *NIX systems";
    return false;
}

// Both always return -1.
long UnixRouteManager::SetIPv6Resolve(std::wstring) { return -1; }
long UnixRouteManager::RemoveIPv6Resolve(std::wstring) { return -1; }

std::string loggedAddressText(const sockaddr* address, const char* category) {
    std::string failure;
    // The text ipAddrToString produced is returned even when it reports a failure; only a
    // non-empty failure is logged.
    std::string text = ipAddrToString(address, &failure);
    if (!failure.empty()) {
        ALogger::instance()->error(category, failure);
    }
    return text;
}

std::string get_macDefaultGateway(const char* interfaceName) {
    const char* category = "UnixRouteManager::get_macDefaultGateway";
    // The standard routing-dump request: network level, routing sockets, protocol 0, IPv4, and
    // only the routes that carry the gateway flag.
    const int mib[6] = {bsdnet::CTL_NET,     bsdnet::PF_ROUTE,     0,
                        bsdnet::BSD_AF_INET, bsdnet::NET_RT_FLAGS, bsdnet::RTF_GATEWAY};
    const RoutingDump dump(mib);
    // Each failure is logged and yields an empty string, the same result as finding no gateway.
    switch (dump.outcome()) {
        case RoutingDump::SizeQueryFailed:
            ALogger::instance()->error(category, "Could not retrieve system information");
            return "";
        case RoutingDump::AllocationFailed:
            ALogger::instance()->error(category, "Could not allocate memory");
            return "";
        case RoutingDump::ReadFailed:
            ALogger::instance()->error(category, "Could not retrieve routing information");
            return "";
        case RoutingDump::Read:
            break;
    }
    return defaultGatewayOf(dump, interfaceName);
}

std::string defaultGatewayOf(const RoutingDump& dump, const char* interfaceName) {
    std::string gateway;
    dump.forEachMessage([&](const char* message, std::size_t length) {
        const bsdnet::rt_msghdr* header = reinterpret_cast<const bsdnet::rt_msghdr*>(message);
        const bsdnet::sockaddr* addresses[bsdnet::RTAX_MAX];
        // The message's end bounds the address walk, so a message too short for its addresses
        // yields null slots instead of reads past it.
        RoutingDump::splitAddresses(header->rtm_addrs,
                                    reinterpret_cast<const bsdnet::sockaddr*>(header + 1),
                                    message + length, addresses);
        // Slot 0 holds the destination and slot 1 the gateway; a message lacking either is
        // skipped.
        if (addresses[0] == nullptr || addresses[1] == nullptr) {
            return;
        }
        // Zero-filled copies: an address may be shorter than a whole sockaddr_in.
        bsdnet::sockaddr_in destination{}, via{};
        // Example: a destination with sa_len 4 copies only length, family and port, so sin_addr
        // stays 0 and reads as 0.0.0.0.
        std::memcpy(&destination, addresses[0],
                    std::min<std::size_t>(addresses[0]->sa_len, sizeof destination));
        std::memcpy(&via, addresses[1], std::min<std::size_t>(addresses[1]->sa_len, sizeof via));
        if (addresses[0]->sa_family != bsdnet::BSD_AF_INET ||
            addresses[1]->sa_family != bsdnet::BSD_AF_INET || destination.sin_addr.s_addr != 0) {
            return;
        }
        char name[IF_NAMESIZE] = {};
        // The route's interface index must name the interface asked for; an index with no name is
        // skipped.
        if (::if_indextoname(header->rtm_index, name) == nullptr ||
            std::strcmp(name, interfaceName) != 0) {
            return;
        }
        // inet_ntoa's buffer is copied at once. A later matching route overwrites an earlier one,
        // so the last in the dump wins, and no match leaves the string empty.
        gateway = ::inet_ntoa(via.sin_addr);
    });
    return gateway;
}
