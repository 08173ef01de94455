#pragma once

#include <net/if.h>

#include <string>
#include <vector>

#include "management/RouteManager.h"

class RoutingDump;

class FileWatcher;

// The POSIX level of the route managers: interfaces, the resolver file and its watcher.
// Threading: as RouteManager; besides, calls of SetDNS must not overlap each other, nor calls of
// SubscribeDNSChanges and UnsubscribeDNSChanges (they share the static members below).
class UnixRouteManager : public RouteManager {
public:
    UnixRouteManager() {}
    ~UnixRouteManager() override {}

    // A new list: one entity per IPv4 address of every interface, in the system's order, each
    // with its own DNS block, which the caller now owns. Throws std::bad_alloc.
    std::vector<AdapterEntity> GetAllNetInterfaces() override;
    // 0 with the first entity named `adapterName` (its DNS block now the caller's), else -1
    // with `entity` untouched.
    long GetNetInterfaceByID(std::wstring adapterName, AdapterEntity& entity) override;
    // -1 for an empty name; else 0 with `status` set, or -1 in `status` when no interface of
    // that name has an address.
    long GetNetAdapterAvailability(std::wstring adapterName, AdapterStatus& status) override;
    long SetDNSForAdapter(std::wstring adapterName, std::vector<std::wstring> servers) override;
    long RemoveDNSForAdapter(std::wstring adapterName) override;
    // Puts the servers into the resolver file at `resolvConfPath` as tagged lines at the top and
    // comments out its other active lines, after copying the file to the backup. 0, or -1 when a
    // server is not a numeric IP address, the real user is not root or the file cannot be
    // edited (then unchanged). Blocks on the file system.
    long SetDNS(std::vector<std::wstring> servers) override;
    // Undoes this process's edits of the resolver file (the list is not read) and deletes the
    // backup; 0, or -1 with the file and the backup left as they were. Blocks on the file system.
    long RemoveDNS(std::vector<std::wstring> servers) override;
    // Starts watching the resolver file at `resolvConfPath` (restarting a running watcher); 0.
    long SubscribeDNSChanges() override;
    // Stops the watcher and deletes it once its worker has let go of it; 0, also when none runs.
    // Blocks until then (at most the callback that is running).
    long UnsubscribeDNSChanges() override;
    long SetDNSOverDHCP(std::wstring adapterName, bool mode, std::vector<std::string> servers,
                        std::string& error) override;
    bool IsDNSOverDHCP(std::wstring adapterName, std::string& error) override;
    long SetIPv6Resolve(std::wstring interfaceName) override;
    long RemoveIPv6Resolve(std::wstring interfaceName) override;

    // Whether the entity's DNS servers are the ones DHCP supplied; false at this level.
    virtual bool isDHCPConfiguredDNS(AdapterEntity& entity);

    // Appends one entity per IPv4 address to `list`; returns 0. Throws std::bad_alloc.
    int getEnabledNetInterfaces(std::vector<AdapterEntity>& list);
    // One interface request on a fresh datagram socket of `family`; the ioctl's result.
    long getInterfaceInfo(ifreq& request, int family, int requestCode);
    // As GetNetInterfaceByID, matching the kernel interface index.
    long getNetInterfaceByIndex(int interfaceIndex, AdapterEntity& entity);
    // As GetNetInterfaceByID, matching the IPv4 address text.
    long getNetInterfaceByAddr(std::string address, AdapterEntity& entity);
    // The dotted IPv4 text in network byte order; 0xFFFFFFFF (INADDR_NONE) when the text is not
    // a dotted IPv4 address.
    unsigned int getIpAddr(std::wstring address);
    // Assigns `address` (network byte order) to the interface named by the entity's UUID.
    long setIpAddr(AdapterEntity& entity, unsigned int address);
    // Takes the interface down and up again; blocks up to about eight seconds.
    long restartNetworkInterface(std::wstring interfaceName);
    // Reads the flags into `request` until a read succeeds (at most `tries` reads), pausing
    // `pauseMilliseconds` after a read whose flags have no bit of `mask`; the last read's result.
    long waitForAdapterStateChanged(int socket, ifreq* request, int tries, int pauseMilliseconds,
                                    short mask);

    // Appends every listed route whose destination text equals `destination`; returns 0.
    long getGatewayByDestAddress(std::string destination, std::vector<GateWayInfo>& routes);
    // Appends every listed route whose gateway text equals `gateway`; returns 0.
    long getGatewayByAddress(std::string gateway, std::vector<GateWayInfo>& routes);

    // True when the file's owner may write it, adding the owner's write bit when missing.
    bool handleDNSFilePermissions(const char* path, std::string category);
    // The id, the backup and the tagged rewrite of the resolver file; false when a server is
    // not a numeric IP address or the rewrite failed.
    bool saveDNSToFile(std::vector<std::wstring> servers, std::string category);
    // Copies the file at `path` to "/var/db/resolv.conf-" + the id, creating "/var/db" (mode
    // 0700) when missing; false when the directory, the copy or the file cannot be made.
    bool createResolvConfBackup(const char* path);
    // Deletes the backup file of the current id, if there is one.
    void deleteResolvConfBackup();
    // Restarts s_fileWatcher on `path`, creating it first when there is none.
    void startFileWatcher(std::string path);
    // Stops and deletes s_fileWatcher and sets it to null; nothing when there is none.
    void stopFileWatcher();
    // The callback the watcher runs on a modification of the resolver file: nothing to do.
    static void watchedFileModifiedCallback();

    // Identifier of this process's resolver-file edits; empty until the first edit.
    static std::string s_dnsUUID;
    // The resolver directory watcher while subscribed, else null.
    static FileWatcher* s_fileWatcher;
};

// The resolver file that SetDNS and RemoveDNS edit and the watcher watches, initially
// "/var/run/resolv.conf". Read anew at every use, so a host may point it elsewhere (not while an
// operation runs).
extern "C" const char* resolvConfPath;

// The dotted gateway of the last IPv4 default route that leaves through `interfaceName`, ""
// when there is none or the table cannot be read (then logged). Any thread; no lock.
std::string get_macDefaultGateway(const char* interfaceName);
// Its walk over a dump already read (any bytes: a message is read only within its own length).
std::string defaultGatewayOf(const RoutingDump& dump, const char* interfaceName);

// ipAddrToString, its failure written to the library's log (an error under `category`), never to
// the console. Any thread.
std::string loggedAddressText(const sockaddr* address, const char* category);
