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
