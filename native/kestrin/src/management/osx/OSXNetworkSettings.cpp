// The OSXRouteManager members that use the system network preferences and the dynamic store:
// DNS servers and IPv4 method of a network service, automatic DNS, the interface state mirror.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "corefoundation/CFArray.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFString.h"
#include "management/osx/OSXRouteManager.h"
#include "records/LibraryBlock.h"
#include "records/TextConversions.h"
#include "sysconfig/SCDynamicStore.h"
#include "sysconfig/SCNetworkConfiguration.h"
#include "sysconfig/SCPreferences.h"
#include "sysconfig/SCSchema.h"
#include "sysconfig/SCStatus.h"

extern "C" {
// The method values that changeProtocol writes under the IPv4 ConfigMethod key; C linkage keeps
// these two names unmangled.
const char* kSettingIPv4ConfigMethodDHCP = "DHCP";
const char* kSettingIPv4ConfigMethodManual = "Manual";
}

namespace {

// A string object of the narrowed text, as the preferences take texts.
cf::CFStringRef preferencesText(const std::string& narrowed) {
    // ASCII text, such as an address that passed isServerAddress, converts unchanged under this
    // encoding.
    return cf::CFStringCreateWithCString(cf::kCFAllocatorDefault, narrowed.c_str(),
                                         cf::kCFStringEncodingMacRoman);
}

// Capacity 0 sets no size limit; the standard type callbacks make the dictionary retain its keys
// and values.
cf::CFMutableDictionaryRef newDictionary() {
    return cf::CFDictionaryCreateMutable(cf::kCFAllocatorDefault, 0,
                                         &cf::kCFTypeDictionaryKeyCallBacks,
                                         &cf::kCFTypeDictionaryValueCallBacks);
}

// Same as newDictionary: no capacity limit, and elements retained through the standard callbacks.
cf::CFMutableArrayRef newArray() {
    return cf::CFArrayCreateMutable(cf::kCFAllocatorDefault, 0, &cf::kCFTypeArrayCallBacks);
}

// A numeric IPv4 or IPv6 address and nothing else: no other characters, no line breaks, no
// characters that narrowing would turn into address characters.
bool isServerAddress(const std::wstring& text) {
    // NUL, negative and non-ASCII characters are refused before narrowing, so no wide character
    // can become a byte that parses as part of an address; a line break is ASCII and is left for
    // inet_pton to reject.
    for (const wchar_t c : text) {
        if (c <= 0 || c > 0x7f) return false;
    }
    const std::string narrowed = records::narrow(text);
    // Sized for the larger IPv6 form; the parsed bytes are thrown away, and only whether parsing
    // succeeded counts.
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, narrowed.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, narrowed.c_str(), address) == 1;
}

// Opens the system preferences, locks them, makes `change` on the adapter's service and, when it
// succeeded, commits and applies it before unlocking, so that no other writer's commit can come
// between the change and its own. -1 unless every step succeeded.
template <class Change>
long changePreferences(OSXRouteManager& manager, const std::wstring& adapterName, Change change) {
    const sc::SCPreferencesRef prefs =
        sc::SCPreferencesCreate(cf::kCFAllocatorDefault, cf::CFSTR("netmng"), nullptr);
    // Passing true waits for another holder to release the lock. A failed create or lock returns
    // before anything is locked, so there is nothing to unlock.
    if (!prefs || !sc::SCPreferencesLock(prefs, true)) {
        return -1;
    }
    const sc::SCNetworkSetRef set = sc::SCNetworkSetCopyCurrent(prefs);
    const cf::CFArrayRef services = sc::SCNetworkSetCopyServices(set);
    // With no service for the adapter this is null; setNetworkProtocolConfiguration turns that
    // into false, so the call returns -1 and nothing is committed.
    const sc::SCNetworkServiceRef service =
        manager.getServiceById(services, preferencesText(toString(adapterName.c_str())));
    // The chain stops at the first false: a failed change is not committed, and a failed commit is
    // not applied.
    const bool written = change(service) && sc::SCPreferencesCommitChanges(prefs) &&
                         sc::SCPreferencesApplyChanges(prefs);
    // The unlock runs whether or not the steps succeeded, so a failed step never leaves the lock
    // held. A failed unlock alone also gives -1.
    const bool unlocked = sc::SCPreferencesUnlock(prefs);
    return written && unlocked ? 0 : -1;
}

// Adds the value under `key` of `from` to `to` when `from` has one.
void copyPresent(const cf::CFMutableDictionaryRef& to, const cf::CFDictionaryRef& from,
                 const char* key) {
    const cf::CFTypeRef value = cf::CFDictionaryGetValue(from, cf::CFSTR(key));
    if (value) cf::CFDictionarySetValue(to, cf::CFSTR(key), value);
}

// The service entries of the mirror: the state one, then the setup one.
const char* const kServicePrefixes[] = {"State:/Network/Service/", "Setup:/Network/Service/"};

// Writes `value` under both the state and the setup service key of `suffix`.
bool writeServiceEntries(const sc::SCDynamicStoreRef& store, const std::string& name,
                         const char* suffix, const cf::CFDictionaryRef& value) {
    // The write comes before `&& written`, so the setup key is still written after a failed state
    // write; the result is false if either write failed.
    bool written = true;
    for (const char* prefix : kServicePrefixes) {
        written =
            sc::SCDynamicStoreSetValue(store, cf::CFSTR((prefix + name + suffix).c_str()), value) &&
            written;
    }
    return written;
}

}  // namespace

long OSXRouteManager::SetDNSForAdapter(std::wstring adapterName,
                                       std::vector<std::wstring> servers) {
    // Every server is checked before the preferences are opened, so one bad entry returns -1 with
    // nothing changed. An empty list gives an empty array, and RemoveDNSForAdapter relies on that.
    const cf::CFMutableArrayRef addresses = newArray();
    for (const std::wstring& server : servers) {
        if (!isServerAddress(server)) return -1;
        cf::CFArrayAppendValue(addresses, preferencesText(toString(server.c_str())));
    }
    return changePreferences(*this, adapterName, [&](const sc::SCNetworkServiceRef& service) {
        return changeDNS(service, addresses);
    });
}

long OSXRouteManager::RemoveDNSForAdapter(std::wstring adapterName) {
    // An empty server array replaces the service's DNS configuration.
    return SetDNSForAdapter(adapterName, {});
}

long OSXRouteManager::ChangeProto(std::wstring adapterName, bool dhcp) {
    AdapterEntity entity;
    // Zeroed so that the DHCP path hands changeProtocol an entity with no stale bytes; that path
    // reads none of its fields.
    std::memset(&entity, 0, sizeof entity);
    if (!dhcp) {
        // The manual method writes the interface's current address, mask and gateway, so they are
        // read before the switch; an unknown adapter gives -1.
        if (GetNetInterfaceByID(adapterName, entity) != 0) return -1;
        // Only the address fields are needed. The DNS block from the lookup is the caller's to
        // release, and clearing the pointer and count leaves no reference to it.
        releaseLibraryBlock(entity.DNS);
        entity.DNS = nullptr;
        entity.DnsArraySize = 0;
    }
    return changePreferences(*this, adapterName, [&](const sc::SCNetworkServiceRef& service) {
        return changeProtocol(service, entity, dhcp);
    });
}

long OSXRouteManager::DhcpToStatic(std::wstring adapterName) {
    return ChangeProto(adapterName, false);
}

long OSXRouteManager::StaticToDhcp(std::wstring adapterName) {
    return ChangeProto(adapterName, true);
}

sc::SCNetworkServiceRef OSXRouteManager::getServiceById(const cf::CFArrayRef& services,
                                                        const cf::CFStringRef& bsdName) {
    // A linear scan in which the first service whose interface has this BSD name wins. A service
    // without an interface or BSD name yields a null name and is skipped.
    for (cf::CFIndex i = 0; i < cf::CFArrayGetCount(services); ++i) {
        const sc::SCNetworkServiceRef service(cf::CFArrayGetValueAtIndex(services, i));
        const cf::CFStringRef name =
            sc::SCNetworkInterfaceGetBSDName(sc::SCNetworkServiceGetInterface(service));
        if (name && cf::CFEqual(name, bsdName)) return service;
    }
    return nullptr;
}

bool OSXRouteManager::isNetworkProtocolExistAndEnabled(const sc::SCNetworkProtocolRef& protocol) {
    // A null protocol counts as absent, so callers need no separate null check.
    return protocol && sc::SCNetworkProtocolGetEnabled(protocol);
}

bool OSXRouteManager::setNetworkProtocolConfiguration(const sc::SCNetworkServiceRef& service,
                                                      const cf::CFStringRef& protocolType,
                                                      const cf::CFDictionaryRef& configuration) {
    // A null service, as getServiceById returns for an unknown name, gives a null protocol and
    // therefore false.
    const sc::SCNetworkProtocolRef protocol =
        service ? sc::SCNetworkServiceCopyProtocol(service, protocolType) : nullptr;
    // Only a protocol that exists and is enabled gets the configuration; a disabled one is left
    // untouched and the result is false.
    return isNetworkProtocolExistAndEnabled(protocol) &&
           sc::SCNetworkProtocolSetConfiguration(protocol, configuration);
}

bool OSXRouteManager::changeDNS(const sc::SCNetworkServiceRef& service,
                                const cf::CFArrayRef& servers) {
    // The dictionary becomes the protocol's whole configuration, so ServerAddresses is its only
    // key afterwards.
    const cf::CFMutableDictionaryRef configuration = newDictionary();
    cf::CFDictionarySetValue(configuration, sc::kSCPropNetDNSServerAddresses, servers);
    return setNetworkProtocolConfiguration(service, sc::kSCNetworkProtocolTypeDNS, configuration);
}

bool OSXRouteManager::changeProtocol(const sc::SCNetworkServiceRef& service, AdapterEntity& entity,
                                     bool dhcp) {
    const cf::CFMutableDictionaryRef configuration = newDictionary();
    // DHCP needs only the method key, since addresses, mask and router come from the server.
    if (dhcp) {
        cf::CFDictionarySetValue(configuration, sc::kSCPropNetIPv4ConfigMethod,
                                 preferencesText(kSettingIPv4ConfigMethodDHCP));
    } else {
        // The IPv4 address and mask keys hold arrays, so each gets a one-element array; the router
        // is a single text.
        const cf::CFMutableArrayRef addresses = newArray();
        cf::CFArrayAppendValue(addresses, preferencesText(toString(entity.IPAddress)));
        const cf::CFMutableArrayRef masks = newArray();
        cf::CFArrayAppendValue(masks, preferencesText(toString(entity.NetMask)));
        cf::CFDictionarySetValue(configuration, sc::kSCPropNetIPv4ConfigMethod,
                                 preferencesText(kSettingIPv4ConfigMethodManual));
        cf::CFDictionarySetValue(configuration, sc::kSCPropNetIPv4Router,
                                 preferencesText(toString(entity.DefaultIPGateway)));
        cf::CFDictionarySetValue(configuration, sc::kSCPropNetIPv4Addresses, addresses);
        cf::CFDictionarySetValue(configuration, sc::kSCPropNetIPv4SubnetMasks, masks);
    }
    return setNetworkProtocolConfiguration(service, sc::kSCNetworkProtocolTypeIPv4, configuration);
}

std::vector<std::string> OSXRouteManager::getDNSAddressesOverDHCP(std::string& error) {
    // Cleared first, so an empty list with an empty error means the primary service lists no
    // servers.
    error.clear();
    std::vector<std::string> servers;
    const sc::SCDynamicStoreRef store = sc::SCDynamicStoreCreate(
        cf::kCFAllocatorSystemDefault, cf::CFSTR("iked"), nullptr, nullptr);
    const cf::CFDictionaryRef global(
        sc::SCDynamicStoreCopyValue(store, cf::CFSTR("State:/Network/Global/IPv4")));
    // The global IPv4 state names the primary service, whose DNS state holds the servers in use.
    const cf::CFStringRef primary(cf::CFDictionaryGetValue(global, cf::CFSTR("PrimaryService")));
    if (!primary) {
        error = "Cannot retrieve IPv4 data\n";
        return servers;
    }
    // %@ inserts the service id, giving the key "State:/Network/Service/<id>/DNS".
    const cf::CFStringRef key = cf::CFStringCreateWithFormat(
        cf::kCFAllocatorDefault, nullptr, cf::CFSTR("State:/Network/Service/%@/DNS"), primary);
    const cf::CFDictionaryRef dns(sc::SCDynamicStoreCopyValue(store, key));
    const cf::CFArrayRef addresses(cf::CFDictionaryGetValue(dns, cf::CFSTR("ServerAddresses")));
    if (!addresses) {
        error = "Cannot retrieve DNS data\n";
        return servers;
    }
    for (cf::CFIndex i = 0; i < cf::CFArrayGetCount(addresses); ++i) {
        const cf::CFStringRef address(cf::CFArrayGetValueAtIndex(addresses, i));
        // Room for the worst-case UTF-8 size plus the terminating NUL, so the copy does not fail
        // for lack of space.
        std::vector<char> text(static_cast<std::size_t>(cf::CFStringGetMaximumSizeForEncoding(
                                   cf::CFStringGetLength(address), cf::kCFStringEncodingUTF8)) +
                               1);
        // An element that is not a text names no server.
        if (cf::CFStringGetCString(address, text.data(), static_cast<cf::CFIndex>(text.size()),
                                   cf::kCFStringEncodingUTF8)) {
            servers.emplace_back(text.data());
        }
    }
    return servers;
}

bool OSXRouteManager::isDHCPConfiguredDNS(AdapterEntity& entity) {
    std::string error;
    const std::vector<std::string> automatic = getDNSAddressesOverDHCP(error);
    // The counts must match: two automatic servers against three entity servers give false, and so
    // does an empty automatic list, whether it is empty from an error or not.
    if (automatic.empty() || automatic.size() != static_cast<std::size_t>(entity.DnsArraySize)) {
        return false;
    }
    // Each entity server must appear among the automatic ones, in any order, so {A, B} matches {B,
    // A}.
    for (int i = 0; i < entity.DnsArraySize; ++i) {
        const std::string server = toString(entity.DNS[i]);
        bool listed = false;
        for (const std::string& candidate : automatic) listed = listed || candidate == server;
        if (!listed) return false;
    }
    return true;
}

long OSXRouteManager::SetIPv6Resolve(std::wstring interfaceName) {
    const sc::SCDynamicStoreRef store =
        sc::SCDynamicStoreCreate(cf::kCFAllocatorDefault, cf::CFSTR("IPv6"), nullptr, nullptr);
    const std::string name = toString(interfaceName.c_str());
    const cf::CFStringRef nameValue = cf::CFStringCreateWithCString(
        cf::kCFAllocatorDefault, name.c_str(), cf::kCFStringEncodingUTF8);
    // -1 when the store session or the name string could not be created.
    if (!store || !nameValue) return -1;

    const cf::CFDictionaryRef ipv6(sc::SCDynamicStoreCopyValue(
        store, cf::CFSTR(("State:/Network/Interface/" + name + "/IPv6").c_str())));
    // An empty IPv6 state for the interface ends with -1 before anything is written.
    if (cf::CFDictionaryGetCount(ipv6) == 0) return -1;
    // Mirrors the interface's IPv6 state into a service entry named after the interface: each
    // listed key is copied only when present, and InterfaceName is added.
    const cf::CFMutableDictionaryRef ipv6Service = newDictionary();
    copyPresent(ipv6Service, ipv6, "Addresses");
    copyPresent(ipv6Service, ipv6, "DestAddresses");
    copyPresent(ipv6Service, ipv6, "Flags");
    cf::CFDictionarySetValue(ipv6Service, cf::CFSTR("InterfaceName"), nameValue);
    copyPresent(ipv6Service, ipv6, "PrefixLength");
    bool written = writeServiceEntries(store, name, "/IPv6", ipv6Service);

    const cf::CFDictionaryRef ipv4(sc::SCDynamicStoreCopyValue(
        store, cf::CFSTR(("State:/Network/Interface/" + name + "/IPv4").c_str())));
    // The IPv4 state is optional. Without it only the IPv6 entries are written, and the result
    // depends on those alone.
    if (ipv4) {
        const cf::CFMutableDictionaryRef ipv4Service = newDictionary();
        copyPresent(ipv4Service, ipv4, "Addresses");
        copyPresent(ipv4Service, ipv4, "DestAddresses");
        cf::CFDictionarySetValue(ipv4Service, cf::CFSTR("InterfaceName"), nameValue);
        // The write comes first so it runs even after a failed IPv6 write; either failure gives
        // -1.
        written = writeServiceEntries(store, name, "/IPv4", ipv4Service) && written;
    }
    return written ? 0 : -1;
}

long OSXRouteManager::RemoveIPv6Resolve(std::wstring interfaceName) {
    const sc::SCDynamicStoreRef store =
        sc::SCDynamicStoreCreate(cf::kCFAllocatorDefault, cf::CFSTR("IPv6"), nullptr, nullptr);
    if (!store) return -1;
    const std::string name = toString(interfaceName.c_str());
    bool removed = true;
    // Four keys in all: the state and setup prefixes, each with /IPv4 and /IPv6, as in
    // "State:/Network/Service/en0/IPv6".
    for (const char* prefix : kServicePrefixes) {
        for (const char* suffix : {"/IPv4", "/IPv6"}) {
            // An entry that is not there is already removed.
            removed = (sc::SCDynamicStoreRemoveValue(store,
                                                     cf::CFSTR((prefix + name + suffix).c_str())) ||
                       sc::SCError() == sc::kSCStatusNoKey) &&
                      removed;
        }
    }
    // 0 only when each of the four keys was removed or was already absent.
    return removed ? 0 : -1;
}
