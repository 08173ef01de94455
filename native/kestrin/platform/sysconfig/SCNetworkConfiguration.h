#pragma once

// The network configuration inside a preferences session: the current set, its services, a
// service's interface and protocols, and a protocol's configuration. Each handle reads the
// session's current content when asked; it is used on the thread that uses its session.
// Every call records its outcome for SCError() and lastErrorDetail(). No call blocks.

#include "corefoundation/CFArray.h"
#include "corefoundation/CFBase.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFString.h"
#include "sysconfig/SCPreferences.h"

namespace sc {

#define KESTRIN_SC_HANDLE(Name)                                        \
    class Name : public cf::CFTypeRef {                                \
    public:                                                            \
        Name() = default;                                              \
        Name(std::nullptr_t) {}                                        \
        /* The object `value` holds, or null when it holds another. */ \
        explicit Name(const cf::CFTypeRef& value);                     \
    }

KESTRIN_SC_HANDLE(SCNetworkSetRef);
KESTRIN_SC_HANDLE(SCNetworkServiceRef);
KESTRIN_SC_HANDLE(SCNetworkInterfaceRef);
KESTRIN_SC_HANDLE(SCNetworkProtocolRef);

#undef KESTRIN_SC_HANDLE

// The set "CurrentSet" names; null (kSCStatusNoKey) when there is none or it does not exist.
SCNetworkSetRef SCNetworkSetCopyCurrent(const SCPreferencesRef& prefs);

// The set's services (SCNetworkServiceRef elements) in the order of their ids; links to services
// that do not exist are left out. Null only for a null set.
cf::CFArrayRef SCNetworkSetCopyServices(const SCNetworkSetRef& set);

// The service's id; null for a null service.
cf::CFStringRef SCNetworkServiceGetServiceID(const SCNetworkServiceRef& service);

// The service's interface; null when the service has no "Interface" dictionary.
SCNetworkInterfaceRef SCNetworkServiceGetInterface(const SCNetworkServiceRef& service);

// The interface's BSD name (its "DeviceName"); null when it has none.
cf::CFStringRef SCNetworkInterfaceGetBSDName(const SCNetworkInterfaceRef& interface);

// The service's protocol of type `protocolType` (kSCNetworkProtocolTypeDNS, ...); null when the
// service has no such protocol dictionary.
SCNetworkProtocolRef SCNetworkServiceCopyProtocol(const SCNetworkServiceRef& service,
                                                  const cf::CFStringRef& protocolType);

// True when the protocol exists and holds no "__INACTIVE__" mark.
cf::Boolean SCNetworkProtocolGetEnabled(const SCNetworkProtocolRef& protocol);

// Replaces the protocol's whole configuration with a copy of `config` (null empties it); the
// protocol's enabled state is kept. A change of the session, written by its commit. False
// (kSCStatusInvalidArgument) when `config` holds a value a property list cannot carry, or
// (kSCStatusNoKey) when the service is gone.
cf::Boolean SCNetworkProtocolSetConfiguration(const SCNetworkProtocolRef& protocol,
                                              const cf::CFDictionaryRef& config);

}  // namespace sc
