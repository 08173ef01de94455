#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "management/UnixRouteManager.h"

namespace bsdnet {
struct sockaddr;
struct sockaddr_in;
struct rt_msghdr2;
}  // namespace bsdnet
struct static_route;
class RoutingDump;
namespace cf {
class CFArrayRef;
class CFDictionaryRef;
class CFStringRef;
}  // namespace cf
namespace sc {
class SCNetworkProtocolRef;
class SCNetworkServiceRef;
}  // namespace sc

// The IPv4 method texts written to the network preferences.
extern "C" {
extern const char* kSettingIPv4ConfigMethodDHCP;
extern const char* kSettingIPv4ConfigMethodManual;
}

// The concrete route manager: the routing table, the system network preferences and the
// dynamic store. Threading: as RouteManager; the preferences changes also take the preferences
// lock (waiting for other writers, in any process) and the dynamic-store calls the store's lock.
class OSXRouteManager : public UnixRouteManager {
public:
    OSXRouteManager() {}
    ~OSXRouteManager() override {}

    // Replaces the DNS configuration of the current set's service bound to the adapter with
    // exactly `servers` (numeric IPv4 or IPv6 texts, in this order). 0; -1 when a text is not
    // such an address (nothing written), no enabled DNS protocol of such a service exists, or the
    // preferences cannot be opened, locked, committed or applied. Blocks on the preferences lock.
    long SetDNSForAdapter(std::wstring adapterName, std::vector<std::wstring> servers) override;
    // SetDNSForAdapter with no servers.
    long RemoveDNSForAdapter(std::wstring adapterName) override;
    // Editing the resolver file is the POSIX level's; this manager never removes its lines.
    long RemoveDNS(std::vector<std::wstring> servers) override;
    // ChangeProto towards manual.
    long DhcpToStatic(std::wstring adapterName) override;
    // ChangeProto towards DHCP.
    long StaticToDhcp(std::wstring adapterName) override;
    // Appends, in dump order, one entry per IPv4 route whose gateway is an IPv4 address (not only
    // default routes); the vector is not cleared first. 0, or -1 when the table cannot be read
    // (the vector then keeps what it had). Blocks while the table is read.
    long DefaultGateways(std::vector<GateWayInfo>& gateways) override;
    // The walk of DefaultGateways over a dump already read (any bytes: a message is read only
    // within its own length). Pure function of the dump and the interface names, any thread.
    static long readGateways(const RoutingDump& dump, std::vector<GateWayInfo>& gateways);
    // The same entries in one library array block of `count` records (a valid block also for 0),
    // written straight into it; null with `count` 0 when the table cannot be read. The caller
    // releases the block with releaseLibraryBlock. Throws std::bad_alloc.
    GateWayInfo* defaultGatewaysBlock(std::size_t& count);

    // The route operations below write to the routing socket and block until the kernel has
    // answered. Addresses are dotted IPv4 texts: any other text makes the operation fail with -1
    // before anything is written. The result of a write is 140 for success, -1 for failure.

    // Adds 0.0.0.0 with `mask` through `gateway`, `metric` as hop count; the write result.
    long SetDefaultGateway(std::string gateway, std::string mask, int metric,
                           int interfaceIndex) override;
    // Deletes the first listed route whose destination and mask both read 0.0.0.0; 0 when there
    // is none, -1 when the table cannot be read, else the write result.
    long RemoveDefaultGateway() override;
    // Adds the route once per IPv4 address of every interface (the later adds change the route
    // the first one made), stopping at the first failure; the last write result, 0 when there
    // is no interface address. Throws std::bad_alloc.
    long SetDefaultGatewayForAddress(std::string destination, std::string mask,
                                     std::string gateway) override;
    // As RemoveRoute with destination and mask.
    long RemoveDefaultGatewayForAddress(std::string destination, std::string mask) override;
    // Adds the route (changes it when it exists); the write result.
    long SetRoute(std::string destination, std::string mask, std::string gateway, int metric,
                  int interfaceIndex) override;
    // As SetRoute with the index of the named interface; -1, with "Cannot obtain device info" in
    // the library's log, when the name has no IPv4 address. Throws std::bad_alloc.
    long SetRoute(std::string destination, std::string mask, std::string gateway, int metric,
                  std::string interfaceName) override;
    // Deletes every listed route with that mask whose destination is the given one masked by
    // it, one after the other, stopping at the first failure: 0 when none is listed, -1 when the
    // table cannot be read, else the last write result.
    long RemoveRoute(std::string destination, std::string mask) override;
    // As above, for the listed routes whose gateway text is `gateway` as well.
    long RemoveRoute(std::string destination, std::string mask, std::string gateway) override;
    // Deletes exactly the route `entry` lists, as DefaultGateways listed it (its destination,
    // mask, gateway, interface and metric), without reading the table: a route on another
    // interface is never taken. -1 before anything is written when a text is not a dotted
    // address or the entry names no interface (index 0: one the record cannot hold); else the
    // write result (failing when no such route is there).
    long RemoveListedRoute(const GateWayInfo& entry);
    // Mirrors the interface's IPv6 and IPv4 state entries into the dynamic store as the service
    // entries "State:" and "Setup:/Network/Service/<name>/IPv6" (and "/IPv4"). 0 when written
    // (the IPv4 ones are skipped when the interface has no IPv4 entry); -1 when the interface has
    // no IPv6 entry (nothing written) or a write fails. Blocks on the store.
    long SetIPv6Resolve(std::wstring interfaceName) override;
    // Removes the four service entries; 0 also when they do not exist, -1 when a removal fails.
    long RemoveIPv6Resolve(std::wstring interfaceName) override;
    // True when the entity's DNS texts are, as a set of the same count, the servers the primary
    // service obtained automatically (getDNSAddressesOverDHCP). Blocks on the store.
    bool isDHCPConfiguredDNS(AdapterEntity& entity) override;

    // The IPv4 configuration of the adapter's service: method DHCP, or manual with the address,
    // mask and default gateway the interface list holds for the adapter (-1 before the
    // preferences are opened when it holds none). Results and blocking as SetDNSForAdapter.
    long ChangeProto(std::wstring adapterName, bool dhcp);
    // The first service whose interface's BSD name equals `bsdName`, else null.
    sc::SCNetworkServiceRef getServiceById(const cf::CFArrayRef& services,
                                           const cf::CFStringRef& bsdName);
    // The protocol exists and is enabled.
    bool isNetworkProtocolExistAndEnabled(const sc::SCNetworkProtocolRef& protocol);
    // Replaces the configuration of the service's protocol of `protocolType` when it exists and
    // is enabled; whether it was replaced (a change of the session, not yet committed).
    bool setNetworkProtocolConfiguration(const sc::SCNetworkServiceRef& service,
                                         const cf::CFStringRef& protocolType,
                                         const cf::CFDictionaryRef& configuration);
    // The DNS configuration holding only the server addresses `servers`.
    bool changeDNS(const sc::SCNetworkServiceRef& service, const cf::CFArrayRef& servers);
    // The IPv4 configuration: method DHCP, or manual from the entity's texts.
    bool changeProtocol(const sc::SCNetworkServiceRef& service, AdapterEntity& entity, bool dhcp);
    // The DNS servers of the primary service as the dynamic store holds them, in its order; an
    // empty list with `error` set when the global IPv4 entry or the service's DNS entry (or the
    // value read from it) is missing. Blocks on the store.
    std::vector<std::string> getDNSAddressesOverDHCP(std::string& error);

    // Fills `route` (zeroed first) for the addresses given in network byte order: flags up,
    // gateway and static, `hopCount` as the metric, the interface index 0 (none) when it does
    // not fit the record's 16 bits; the type is left for changeRouteTable.
    void setRouteFields(static_route& route, int gateway, int interfaceIndex, int hopCount,
                        unsigned int destination, unsigned int mask);
    // Sets the length (16), the family and the address; the other bytes stay as they are.
    void setAddrIn(bsdnet::sockaddr_in* address, unsigned int value, int family);
    // Writes `route` as `type` on a routing socket of its own, once more as RTM_CHANGE when an
    // RTM_ADD finds the route there; the result of the last write.
    long changeRouteTable(static_route& route, int type);

    // Deletes the listed route `entry` (its interface, gateway and metric) for the destination
    // and mask given in network byte order; the write result.
    long deleteListedRoute(const GateWayInfo& entry, unsigned int destination, unsigned int mask);

    // Points table[i] at the socket address for bit i of `addresses`, walking from `first`.
    static void get_rtaddrs(int addresses, const bsdnet::sockaddr* first,
                            const bsdnet::sockaddr* table[8]);
    // 0 with `info` filled when the dump record is an IPv4 route through an IPv4 gateway that is
    // not a cloned route; -1 when it is skipped. Reads no further than its `rtm_msglen`.
    long np_rtentry(const bsdnet::rt_msghdr2* message, GateWayInfo& info);

private:
    // Both RemoveRoute forms; `gateway` null matches any gateway.
    long removeListedRoutes(const std::string& destination, const std::string& mask,
                            const std::string* gateway);
};
