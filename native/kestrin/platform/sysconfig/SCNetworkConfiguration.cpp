/*
 * Implements the network configuration handles as views into a preferences session's in-memory
 * document. A handle holds the shared session and the ids that name its node (a set id, or a
 * service id plus a protocol type), never a pointer into the tree, so each call looks its node up
 * again and sees a document that refresh replaced. Lookups go through dictionaryItem, which treats
 * a missing item and one that is not a dictionary alike. The one change,
 * SCNetworkProtocolSetConfiguration, is applied to the document at once and also appended to the
 * session's change list, so a later lock or commit can replay it onto a re-read file.
 */
#include "sysconfig/SCNetworkConfiguration.h"

#include <algorithm>
#include <cstdlib>

#include "corefoundation/PropertyList.h"
#include "sysconfig/PreferencesSession.h"
#include "sysconfig/SCStatus.h"

namespace sc {

namespace {

using detail::PreferencesSession;

// A set, service, interface or protocol: a session and the ids that name it there.
struct NetworkObject : detail::PreferencesObject {
    NetworkObject(std::shared_ptr<PreferencesSession> s, std::string i, std::string p = {})
        : PreferencesObject(std::move(s)), id(std::move(i)), protocol(std::move(p)) {}
    // Equal when the session pointer and both ids match, so handles made by separate calls for the
    // same node compare equal.
    bool equals(const cf::Object& other) const override {
        const auto& that = static_cast<const NetworkObject&>(other);
        return session == that.session && id == that.id && protocol == that.protocol;
    }
    // An interface handle also holds its service's id, because the interface's data lives in that
    // service's "Interface" dictionary.
    std::string id;        // set id, or service id for the others
    std::string protocol;  // protocol type, for a protocol
};
// The four handle kinds share one layout; they are separate types so that objectAs<T> and the
// handle casts tell them apart.
struct SetObject : NetworkObject {
    using NetworkObject::NetworkObject;
};
struct ServiceObject : NetworkObject {
    using NetworkObject::NetworkObject;
};
struct InterfaceObject : NetworkObject {
    using NetworkObject::NetworkObject;
};
struct ProtocolObject : NetworkObject {
    using NetworkObject::NetworkObject;
};

template <class T>
cf::CFTypeRef make(std::shared_ptr<PreferencesSession> session, std::string id,
                   std::string protocol = {}) {
    return cf::CFTypeRef::fromObject(
        std::make_shared<T>(std::move(session), std::move(id), std::move(protocol)));
}

// Records kSCStatusInvalidArgument for a null handle or one of another kind; on success the caller
// records the outcome.
template <class T>
std::shared_ptr<const T> objectOf(const cf::CFTypeRef& handle) {
    auto object = handle.objectAs<T>();
    if (!object) detail::fail(kSCStatusInvalidArgument, "null or foreign handle");
    return object;
}

// Null when `dictionary` is null or not a dictionary, when `key` is absent, or when its item is
// not a dictionary, which lets lookups be chained without checks between the steps.
plist_t dictionaryItem(plist_t dictionary, const std::string& key) {
    plist_t item = dictionary != nullptr && plist_get_node_type(dictionary) == PLIST_DICT
                       ? plist_dict_get_item(dictionary, key.c_str())
                       : nullptr;
    return item != nullptr && plist_get_node_type(item) == PLIST_DICT ? item : nullptr;
}

// Gives an empty string both for a missing key and for a value that is not a string.
std::string stringItem(plist_t dictionary, const char* key) {
    plist_t item = dictionary != nullptr ? plist_dict_get_item(dictionary, key) : nullptr;
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return {};
    return cf::CFStringRef(cf::fromPlist(item)).utf8();
}

// Looks up NetworkServices/<service id>/<protocol type> afresh on each call.
plist_t protocolNode(const NetworkObject& protocol) {
    return dictionaryItem(
        PreferencesSession::service(protocol.session->document.get(), protocol.id),
        protocol.protocol);
}

// Records kSCStatusNoKey with `what` for a null value and OK otherwise; the Handle cast yields
// null when the value holds another kind of object.
template <class Handle>
Handle found(cf::CFTypeRef value, const std::string& what) {
    if (!value)
        detail::fail(kSCStatusNoKey, what);
    else
        detail::succeed();
    return Handle(value);
}

}  // namespace

#define KESTRIN_SC_HANDLE_CAST(Name, Object) \
    Name::Name(const cf::CFTypeRef& value)   \
        : cf::CFTypeRef(value.objectAs<Object>() ? value : nullptr) {}

KESTRIN_SC_HANDLE_CAST(SCNetworkSetRef, SetObject)
KESTRIN_SC_HANDLE_CAST(SCNetworkServiceRef, ServiceObject)
KESTRIN_SC_HANDLE_CAST(SCNetworkInterfaceRef, InterfaceObject)
KESTRIN_SC_HANDLE_CAST(SCNetworkProtocolRef, ProtocolObject)

#undef KESTRIN_SC_HANDLE_CAST

SCNetworkSetRef SCNetworkSetCopyCurrent(const SCPreferencesRef& prefs) {
    const auto session = detail::sessionOf(prefs);
    if (!session) {
        detail::fail(kSCStatusInvalidArgument, "no preferences session");
        return nullptr;
    }
    // "CurrentSet" is expected as "/Sets/<id>"; for example "/Sets/0" gives the id "0". An empty
    // or shorter text fails the prefix comparison.
    const std::string current = stringItem(session->document.get(), "CurrentSet");
    const std::string prefix = "/Sets/";
    if (current.compare(0, prefix.size(), prefix) != 0) {
        return found<SCNetworkSetRef>(nullptr, "no current set");
    }
    const std::string id = current.substr(prefix.size());
    // The named set must also exist as a dictionary under "Sets".
    if (dictionaryItem(dictionaryItem(session->document.get(), "Sets"), id) == nullptr) {
        return found<SCNetworkSetRef>(nullptr, "the current set " + id + " does not exist");
    }
    return found<SCNetworkSetRef>(make<SetObject>(session, id), {});
}

cf::CFArrayRef SCNetworkSetCopyServices(const SCNetworkSetRef& set) {
    const auto object = objectOf<SetObject>(set);
    if (!object) return nullptr;
    plist_t root = object->session->document.get();
    // The path is Sets/<id>/Network/Service; a missing level at any point gives null and so an
    // empty array.
    plist_t links = dictionaryItem(
        dictionaryItem(dictionaryItem(dictionaryItem(root, "Sets"), object->id), "Network"),
        "Service");
    cf::CFMutableArrayRef services =
        cf::CFArrayCreateMutable(nullptr, 0, &cf::kCFTypeArrayCallBacks);
    if (links != nullptr) {
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(links, &iterator);
        std::vector<std::string> ids;
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            // The key is null once the dictionary is exhausted; each returned key is an allocated
            // copy, freed below.
            plist_dict_next_item(links, iterator, &key, &item);
            if (key == nullptr) break;
            ids.emplace_back(key);
            std::free(key);
        }
        std::free(iterator);
        // Sorted as text, so the order does not depend on the dictionary's and "10" comes before
        // "9".
        std::sort(ids.begin(), ids.end());
        for (const std::string& id : ids) {
            // A link to a service absent from NetworkServices is left out.
            if (PreferencesSession::service(root, id) != nullptr) {
                cf::CFArrayAppendValue(services, make<ServiceObject>(object->session, id));
            }
        }
    }
    // Success even with no links: the caller gets an empty array, not null.
    detail::succeed();
    return services;
}

cf::CFStringRef SCNetworkServiceGetServiceID(const SCNetworkServiceRef& service) {
    const auto object = objectOf<ServiceObject>(service);
    if (!object) return nullptr;
    detail::succeed();
    return cf::CFSTR(object->id.c_str());
}

SCNetworkInterfaceRef SCNetworkServiceGetInterface(const SCNetworkServiceRef& service) {
    const auto object = objectOf<ServiceObject>(service);
    if (!object) return nullptr;
    plist_t node = PreferencesSession::service(object->session->document.get(), object->id);
    if (dictionaryItem(node, "Interface") == nullptr) {
        return found<SCNetworkInterfaceRef>(nullptr, "service " + object->id + " has no interface");
    }
    // Only the presence of the "Interface" dictionary is checked here; its content is read when
    // the interface handle is used.
    return found<SCNetworkInterfaceRef>(make<InterfaceObject>(object->session, object->id), {});
}

cf::CFStringRef SCNetworkInterfaceGetBSDName(const SCNetworkInterfaceRef& interface) {
    const auto object = objectOf<InterfaceObject>(interface);
    if (!object) return nullptr;
    plist_t node = dictionaryItem(
        PreferencesSession::service(object->session->document.get(), object->id), "Interface");
    plist_t name = node != nullptr ? plist_dict_get_item(node, "DeviceName") : nullptr;
    // Only a string "DeviceName" counts; any other type gives null with kSCStatusNoKey.
    return found<cf::CFStringRef>(name != nullptr && plist_get_node_type(name) == PLIST_STRING
                                      ? cf::fromPlist(name)
                                      : nullptr,
                                  "the interface of service " + object->id + " has no device name");
}

SCNetworkProtocolRef SCNetworkServiceCopyProtocol(const SCNetworkServiceRef& service,
                                                  const cf::CFStringRef& protocolType) {
    const auto object = objectOf<ServiceObject>(service);
    if (!object) return nullptr;
    if (!protocolType) {
        detail::fail(kSCStatusInvalidArgument, "no protocol type");
        return nullptr;
    }
    // A temporary object used only to look the node up; the handle returned below is a separate
    // object.
    const ProtocolObject protocol(object->session, object->id, protocolType.utf8());
    if (protocolNode(protocol) == nullptr) {
        return found<SCNetworkProtocolRef>(
            nullptr, "service " + object->id + " has no protocol " + protocol.protocol);
    }
    return found<SCNetworkProtocolRef>(
        make<ProtocolObject>(object->session, object->id, protocol.protocol), {});
}

cf::Boolean SCNetworkProtocolGetEnabled(const SCNetworkProtocolRef& protocol) {
    const auto object = objectOf<ProtocolObject>(protocol);
    if (!object) return false;
    plist_t node = protocolNode(*object);
    if (node == nullptr) {
        return detail::fail(kSCStatusNoKey, "the protocol " + object->protocol + " is gone");
    }
    detail::succeed();
    // Enabled means the protocol dictionary has no "__INACTIVE__" key, whatever value that key
    // holds.
    return plist_dict_get_item(node, detail::kInactive) == nullptr;
}

cf::Boolean SCNetworkProtocolSetConfiguration(const SCNetworkProtocolRef& protocol,
                                              const cf::CFDictionaryRef& config) {
    const auto object = objectOf<ProtocolObject>(protocol);
    if (!object) return false;
    // A null config becomes an empty dictionary, so the protocol stays present but empty.
    detail::Plist configuration(config ? cf::toPlist(config) : plist_new_dict());
    if (!configuration) {
        return detail::fail(kSCStatusInvalidArgument,
                            "the configuration holds a value a property list cannot carry");
    }
    detail::ProtocolChange change{object->id, object->protocol, std::move(configuration)};
    // apply carries over an existing inactive mark, so replacing the configuration keeps the
    // enabled state.
    if (!PreferencesSession::apply(object->session->document.get(), change)) {
        return detail::fail(kSCStatusNoKey, "service " + object->id + " is gone");
    }
    // Recorded only after it applied, so refresh replays only changes that applied once; the
    // change keeps its configuration and apply copies it each time.
    object->session->changes.push_back(std::move(change));
    detail::succeed();
    return true;
}

}  // namespace sc
