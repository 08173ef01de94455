#pragma once

// Layer-internal: the state a preferences session and the handles made from it share.

#include <memory>
#include <string>
#include <vector>

#include "corefoundation/CFBase.h"
#include "sysconfig/PlistFile.h"

namespace sc::detail {

// The mark of a disabled protocol.
inline constexpr const char* kInactive = "__INACTIVE__";

// One recorded change: a protocol's new configuration, replayed onto a re-read file.
struct ProtocolChange {
    std::string service;
    std::string protocol;
    Plist configuration;
};

// One session: the file's content as last read plus the session's changes. One thread at a time.
class PreferencesSession {
public:
    std::string path;
    std::string name;
    Plist document;
    FileIdentity loadedFrom;
    std::vector<ProtocolChange> changes;
    FileLock lock;

    // NetworkServices/<id> in `root`, null when absent.
    static plist_t service(plist_t root, const std::string& id);
    // Applies `change` to `root`; false when its service is gone.
    static bool apply(plist_t root, const ProtocolChange& change);
    // Reads the file again when it was replaced and carries the changes onto it. Call with the
    // lock held.
    bool refresh();
};

// The objects handles carry: a session and, for the network handles, what they name in it.
struct PreferencesObject : cf::Object {
    explicit PreferencesObject(std::shared_ptr<PreferencesSession> s) : session(std::move(s)) {}
    bool equals(const cf::Object& other) const override {
        return session == static_cast<const PreferencesObject&>(other).session;
    }
    std::shared_ptr<PreferencesSession> session;
};

// What a preferences handle itself carries.
struct SessionObject final : PreferencesObject {
    using PreferencesObject::PreferencesObject;
};

// The session of a preferences handle, null for any other handle.
std::shared_ptr<PreferencesSession> sessionOf(const cf::CFTypeRef& prefs);

}  // namespace sc::detail
