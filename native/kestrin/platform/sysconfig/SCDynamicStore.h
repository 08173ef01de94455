#pragma once

// The dynamic store: values under key texts ("State:/Network/Global/IPv4",
// "State:/Network/Service/<id>/DNS", "Setup:/Network/Service/<id>/IPv6", ...).
//
// On Linux the store is EMULATED by one XML property-list file, a dictionary from key to value,
// guarded by `flock` on "<file>.lock" and replaced whole through a flushed temporary file; a
// value set by one process is seen by the next read of any other.
//
// The interface keys "State:/Network/Interface/<name>/IPv4" and ".../IPv6" are answered live
// from the kernel's addresses of <name> in the calling thread's network namespace, unless a
// value is stored under the key, which then wins. An answer lists the addresses in the kernel's
// order; the arrays are parallel to "Addresses":
// - IPv4: "Addresses", "SubnetMasks", "BroadcastAddresses" (when one address has a broadcast
//   address) and "DestAddresses" (when one address has a point-to-point peer); "0.0.0.0" fills
//   the place of an address without one.
// - IPv6: "Addresses", "PrefixLength" and "Flags" (numbers), "DestAddresses" as for IPv4 with
//   "::". Link-local addresses carry no "%<name>" scope. The flags are the BSD IN6_IFF_* values
//   below for the states Linux also has; Linux's optimistic and home-address states have no
//   BSD flag and are left out, and every address the kernel did not get as permanent (any with a
//   finite lifetime) counts as made by autoconfiguration.
// - No entry (null) when the interface does not exist or has no address of the family.
//
// Threads: any thread; a store handle may be shared between threads. Each call takes the file
// lock (shared to read, exclusive to change) and blocks while another process holds it; live
// keys block for the kernel's answer. Change notification is not offered. Every call records its
// outcome for SCError() and lastErrorDetail().

#include <cstdint>
#include <string>

#include "corefoundation/CFArray.h"
#include "corefoundation/CFBase.h"
#include "corefoundation/CFString.h"

namespace sc {

// Where the store lives unless setDynamicStoreFile() says otherwise.
inline constexpr const char* kDefaultDynamicStoreFile = "/var/run/kestrin/dynamic-store.plist";

// The layer's own: makes stores created from now on use `path` (tests point it at a scratch
// file). Missing directories are made on first use. Any thread; takes a process-wide mutex.
void setDynamicStoreFile(const std::string& path);
std::string dynamicStoreFile();

// BSD flags of an IPv6 address, as the live "Flags" arrays carry them.
inline constexpr std::int32_t IN6_IFF_TENTATIVE = 0x02;
inline constexpr std::int32_t IN6_IFF_DUPLICATED = 0x04;
inline constexpr std::int32_t IN6_IFF_DEPRECATED = 0x10;
inline constexpr std::int32_t IN6_IFF_NODAD = 0x20;
inline constexpr std::int32_t IN6_IFF_AUTOCONF = 0x40;
inline constexpr std::int32_t IN6_IFF_TEMPORARY = 0x80;

class SCDynamicStoreRef : public cf::CFTypeRef {
public:
    SCDynamicStoreRef() = default;
    SCDynamicStoreRef(std::nullptr_t) {}
    // The store `value` holds, or null when it holds something else.
    explicit SCDynamicStoreRef(const cf::CFTypeRef& value);
};

// Notification arguments; only null ones are accepted.
struct SCDynamicStoreContext;
using SCDynamicStoreCallBack = void (*)(SCDynamicStoreRef store, cf::CFArrayRef changedKeys,
                                        void* info);

// A connection to the store. Null (kSCStatusInvalidArgument) when `name` is null or a callout is
// given. Does not touch the file.
SCDynamicStoreRef SCDynamicStoreCreate(cf::CFAllocatorRef allocator, const cf::CFStringRef& name,
                                       SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context);

// An immutable copy of the value under `key`; null with kSCStatusNoKey when there is none, or
// with another status when the file cannot be read or is not a property list.
cf::CFPropertyListRef SCDynamicStoreCopyValue(const SCDynamicStoreRef& store,
                                              const cf::CFStringRef& key);

// Stores a copy of `value` (strings, numbers, arrays, dictionaries) under `key`, replacing what
// was there. False when an argument is null or the value cannot be stored, or the file cannot be
// written (it then keeps its old content).
cf::Boolean SCDynamicStoreSetValue(const SCDynamicStoreRef& store, const cf::CFStringRef& key,
                                   const cf::CFPropertyListRef& value);

// Removes the value stored under `key`; kSCStatusNoKey when none is stored (a live interface
// entry cannot be removed: it is the kernel's).
cf::Boolean SCDynamicStoreRemoveValue(const SCDynamicStoreRef& store, const cf::CFStringRef& key);

}  // namespace sc
