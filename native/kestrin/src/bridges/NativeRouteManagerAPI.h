#pragma once

// The library's C interface and the small conversions its exports share.

#include <string>
#include <vector>

#include "records/Records.h"

// The library's C interface. Every export builds a fresh manager, writes at most one debug line
// under "ROUTEMNGRLIBRARY::" and its name, and lets no exception out. The exports keep no state
// and take no lock: any thread may call them, concurrent calls are not ordered. Those that read
// or change the routing table or the interfaces block on the system calls they make and act on
// the network namespace of the calling thread.
extern "C" {

// Sets the six fields of `route` to null; returns `route` (null stays null).
NetworkRoute* InitNetworkRoute(NetworkRoute* route);

// Gives back any block the library handed out: an array, a single entity or an entity's `DNS`
// block. Null is ignored.
void ReleaseArray(void* block);

// Every IPv4 route through an IPv4 gateway, in table order, as a new array (never null for an
// empty list) with its length in *count. Null when `count` is null or the table cannot be read
// (*count then 0).
GateWayInfo* DefaultGateways(int* count);

// One entity per IPv4 address of every interface, as a new array (never null for an empty list)
// whose entities each own their `DNS` block, with its length in *count. Null when `count` is null
// or memory runs out (*count then 0).
AdapterEntity* GetAllNetInterfaces(int* count);

// A new single entity: the first address of the interface called `name`, with its own `DNS`
// block. Null when `name` is null or the interface has no IPv4 address.
AdapterEntity* GetNetInterfaceByID(const char* name);

// The interface's AdapterStatus, or -1 when `name` is null, empty or not found.
int GetNetAdapterAvailability(const char* name);

// Add a route as `setRoute` dispatches it: 0, or -1 when refused or failed.
int SetRoute(NetworkRoute* route);
// The same add under the default gateway's name and messages.
int SetDefaultGateway(NetworkRoute* route);

// Delete routes as `removeRoute` dispatches it: 0, or -1 when refused or failed.
int RemoveRoute(NetworkRoute* route);
// The same delete under the default gateway's name and messages.
int RemoveDefaultGatewayForAddress(NetworkRoute* route);

// Deletes the host's IPv4 default route: 0 when it was deleted or there is none, else -1.
int RemoveDefaultGateway();

// Deletes exactly the route `entry` lists, an entry of a DefaultGateways array (its destination,
// mask, gateway, interface and metric), without reading the table again, so that a caller that
// read the table once can remove many of its routes: 0, or -1 when `entry` is null, its texts
// are not dotted addresses, it names no interface, or the kernel has no such route.
int RemoveListedRoute(const GateWayInfo* entry);

// A DNS list is a text of server addresses separated by commas; the spaces and tabs around each
// server are dropped (nothing else is): the empty text is the empty list, a trailing comma adds
// nothing, and an item that is empty or not an address refuses the whole list. Null arguments
// give -1 without a line.

// Makes `dnsList` (numeric IPv4 or IPv6 addresses, in order) the DNS servers of the network
// service of the adapter named `adapterName` in the system preferences; the empty list gives the
// adapter back its automatic servers. 0, or -1 when a server is not an address, the adapter has
// no service with DNS, or the preferences cannot be changed. Blocks on the preferences lock.
int SetDNSForAdapter(const char* dnsList, const char* adapterName);
// The same change under its own name, used to put earlier servers back.
int RestoreDNSForAdapter(const char* dnsList, const char* adapterName);

// Writes the servers of `dnsList` as tagged lines into the resolver file at `resolvConfPath`
// (real user root only). 0, or -1 when refused or the file cannot be edited (then unchanged).
// Blocks on the file system.
int SetDNS(const char* dnsList);
// Not supported by this library: -1 always, the resolver file left as it is.
int RemoveDNS(const char* dnsList);

// (Re)starts the process's one watcher of the resolver file; 0. Calls of this and of
// UnsubscribeDNSChanges must not overlap.
int SubscribeDNSChanges();
// Stops and discards the watcher if there is one; 0. Blocks until its callback has returned.
int UnsubscribeDNSChanges();

// Sets the IPv4 method of the adapter's network service to "Manual" with the adapter's current
// address, mask and router (respectively to "DHCP"). 0, or -1 without a line. Blocks on the
// preferences lock.
int DhcpToStatic(const char* adapterName);
int StaticToDhcp(const char* adapterName);

// Not available on this platform: -1, logging why. A null request gives -1 without a line.
long SetDNSOverDHCP(DNSOverDHCP* request);
// Not available on this platform: false, logging why. A null name gives false without a line.
bool IsDNSOverDHCP(const char* adapterName);

// Mirrors the interface's IPv6 (and IPv4) state entries of the dynamic store into its service
// entries: 0, or -1 when it has no IPv6 state or a write fails. Writes no line; null gives -1.
// Blocks on the store.
long SetIPv6Resolve(const char* interfaceName);
// Removes those service entries: 0 (also when absent), or -1. No line; null gives -1.
long RemoveIPv6Resolve(const char* interfaceName);

}  // extern "C"

// The add dispatcher. `Mask` is required. With destination, gateway, metric and interface index:
// that route; else with destination, gateway, metric and interface name: that route on the
// named interface; else with gateway, metric and index: the route to 0.0.0.0 with the mask; else
// with destination and gateway: the route once per interface address. A metric is a signed
// 32-bit decimal (leading blanks and a sign allowed, the rest ignored); an index the same, text
// without digits reading 0. Empty texts, unreadable or out-of-range numbers and a negative index
// are refused with -1 before anything is written. Otherwise the manager's result (>= 0 success).
// Throws std::bad_alloc.
long setRoute(NetworkRoute& route);

// The remove dispatcher: destination and mask required; with the gateway only the routes through
// it. 0 or -1. Throws std::bad_alloc.
long removeRoute(NetworkRoute& route);

// "[dst: D mask: M gw: G]", an absent field written as "n/a".
std::string getRouteDump(NetworkRoute& route);

// The functions below and the two dispatchers keep no state and take no lock; any thread may call
// them.

// Makes `destination` an independent deep copy of `source`, with a `DNS` block of its own (a
// valid block also for 0 servers). `destination` should be a fresh zeroed record: the pointer
// it held is overwritten, not released. Null pointers: no effect. Throws std::bad_alloc.
void copyAdapterEntity(AdapterEntity* destination, const AdapterEntity* source);

// One wide character per byte, each byte taken as a signed char.
std::wstring to_wstring(std::string text);

// One byte per wide character: its low 8 bits.
std::string to_string(std::wstring text);

// Cuts `text` at every `delimiter`: empty items stay, a trailing delimiter adds no item,
// the empty text gives no items, nothing is trimmed.
std::vector<std::wstring> split(std::wstring text, wchar_t delimiter);

// Decimal text of a result code, as a 32-bit signed number.
std::string getStringFromNum(long code);

// "AVAILABLE", "DISCONNECTED", "DISABLED", or "UNKNOWN" for any other value.
std::string adapterStatusCodeToText(AdapterStatus status);
