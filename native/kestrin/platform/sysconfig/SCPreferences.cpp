/*
 * Implements preferences sessions over one property-list file, plus the tree helpers the network
 * handles use. A session reads the file whole when it is created; network edits change its
 * in-memory document and add to its change list. Lock takes the exclusive file lock and refreshes:
 * when the file was replaced since it was read, it is read again and every recorded change is
 * replayed on top. Commit makes the same refresh under the session's lock or a temporary one,
 * writes the document and clears the change list. Value reads use only the in-memory document and
 * never touch the file.
 */
#include "sysconfig/SCPreferences.h"

#include <string>
#include <vector>

#include "corefoundation/PropertyList.h"
#include "sysconfig/PreferencesSession.h"
#include "sysconfig/SCStatus.h"

namespace sc {

namespace {

// Copied into each session at creation, so changing it does not move sessions that are already
// open.
detail::StoreLocation location(kDefaultPreferencesFile);

bool invalid() { return detail::fail(kSCStatusInvalidArgument, "no preferences session"); }

// `path` split at '/', empty components dropped.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The `<=` lets the last component be taken when there is no trailing slash. Example:
    // "/Sets/0/" gives {"Sets", "0"}, and "//" gives nothing.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

void setPreferencesFile(const std::string& path) { location.set(path); }

std::string preferencesFile() { return location.get(); }

namespace detail {

// Only a dictionary "NetworkServices" holding a dictionary under `id` counts; anything else gives
// null.
plist_t PreferencesSession::service(plist_t root, const std::string& id) {
    plist_t services = plist_dict_get_item(root, "NetworkServices");
    if (services == nullptr || plist_get_node_type(services) != PLIST_DICT) return nullptr;
    plist_t found = plist_dict_get_item(services, id.c_str());
    return found != nullptr && plist_get_node_type(found) == PLIST_DICT ? found : nullptr;
}

bool PreferencesSession::apply(plist_t root, const ProtocolChange& change) {
    plist_t serviceNode = service(root, change.service);
    if (serviceNode == nullptr) return false;
    // Copied so the recorded change stays intact and can be replayed again on a later refresh.
    plist_t replacement = plist_copy(change.configuration.get());
    plist_t old = plist_dict_get_item(serviceNode, change.protocol.c_str());
    plist_t inactive = old != nullptr && plist_get_node_type(old) == PLIST_DICT
                           ? plist_dict_get_item(old, kInactive)
                           : nullptr;
    // Example: when the old DNS dictionary held "__INACTIVE__", the new one gets a copy of that
    // mark, so a disabled protocol stays disabled.
    if (inactive != nullptr) plist_dict_set_item(replacement, kInactive, plist_copy(inactive));
    plist_dict_set_item(serviceNode, change.protocol.c_str(), replacement);
    return true;
}

bool PreferencesSession::refresh() {
    // Identity compares device, inode, size and modification time; every replacement gives a new
    // one, so an unchanged identity means the document with its applied changes is still current.
    if (identityOf(path) == loadedFrom) return true;
    Plist fresh;
    FileIdentity identity;
    // Read into `fresh`, so the current document is untouched when reading fails.
    if (!readPlistFile(path, fresh, identity)) return false;
    for (const ProtocolChange& change : changes) {
        // One change whose service is gone fails the whole refresh with kSCStatusStale, leaving
        // the document and loadedFrom as they were.
        if (!apply(fresh.get(), change)) {
            return fail(kSCStatusStale, "service " + change.service + " is no longer in " + path);
        }
    }
    document = std::move(fresh);
    loadedFrom = identity;
    return true;
}

std::shared_ptr<PreferencesSession> sessionOf(const cf::CFTypeRef& prefs) {
    const auto object = prefs.objectAs<SessionObject>();
    return object ? object->session : nullptr;
}

}  // namespace detail

SCPreferencesRef::SCPreferencesRef(const cf::CFTypeRef& value)
    : cf::CFTypeRef(value.objectAs<detail::SessionObject>() ? value : nullptr) {}

SCPreferencesRef SCPreferencesCreate(cf::CFAllocatorRef, const cf::CFStringRef& name,
                                     const cf::CFStringRef& prefsID) {
    // A preferences id is not accepted: it must be null.
    if (!name || prefsID) {
        detail::fail(kSCStatusInvalidArgument, "a session needs a name and no preferences id");
        return nullptr;
    }
    auto session = std::make_shared<detail::PreferencesSession>();
    session->path = preferencesFile();
    session->name = name.utf8();
    // A missing file fails creation with the status readPlistFile recorded.
    if (!detail::readPlistFile(session->path, session->document, session->loadedFrom)) {
        return nullptr;
    }
    detail::succeed();
    return SCPreferencesRef(
        cf::CFTypeRef::fromObject(std::make_shared<detail::SessionObject>(std::move(session))));
}

cf::Boolean SCPreferencesLock(const SCPreferencesRef& prefs, cf::Boolean wait) {
    const auto session = detail::sessionOf(prefs);
    if (!session) return invalid();
    // The lock does not nest: a second Lock on the same session fails instead of blocking on its
    // own lock.
    if (session->lock.held()) return detail::fail(kSCStatusLocked, "the session holds the lock");
    if (!session->lock.acquire(session->path, true, wait)) return false;
    // The lock is given back when refresh fails, so a failed Lock leaves nothing held.
    if (!session->refresh()) {
        session->lock.release();
        return false;
    }
    detail::succeed();
    return true;
}

cf::Boolean SCPreferencesUnlock(const SCPreferencesRef& prefs) {
    const auto session = detail::sessionOf(prefs);
    if (!session) return invalid();
    if (!session->lock.held()) return detail::fail(kSCStatusNeedLock, "the session holds no lock");
    session->lock.release();
    detail::succeed();
    return true;
}

cf::Boolean SCPreferencesCommitChanges(const SCPreferencesRef& prefs) {
    const auto session = detail::sessionOf(prefs);
    if (!session) return invalid();
    if (session->changes.empty()) {
        detail::succeed();
        return true;
    }
    // The temporary lock is released by its destructor on return, so a commit without Lock holds
    // the exclusive lock only for the call.
    detail::FileLock ownLock;
    if (!session->lock.held() && !ownLock.acquire(session->path, true, true)) return false;
    if (!session->refresh()) return false;
    detail::FileIdentity written;
    if (!detail::writePlistFile(session->path, session->document.get(), written)) return false;
    // Set to the written file's identity so the next refresh treats this write as current and does
    // not replay the changes again.
    session->loadedFrom = written;
    // Cleared only after a successful write, so a failed commit keeps the changes for another try.
    session->changes.clear();
    detail::succeed();
    return true;
}

cf::Boolean SCPreferencesApplyChanges(const SCPreferencesRef& prefs) {
    if (!detail::sessionOf(prefs)) return invalid();
    detail::succeed();
    return true;
}

cf::CFTypeRef SCPreferencesGetValue(const SCPreferencesRef& prefs, const cf::CFStringRef& key) {
    const auto session = detail::sessionOf(prefs);
    if (!session || !key) {
        invalid();
        return nullptr;
    }
    cf::CFTypeRef value =
        cf::fromPlist(plist_dict_get_item(session->document.get(), key.utf8().c_str()));
    if (!value)
        detail::fail(kSCStatusNoKey, "no value for " + key.utf8());
    else
        detail::succeed();
    return value;
}

cf::CFDictionaryRef SCPreferencesPathGetValue(const SCPreferencesRef& prefs,
                                              const cf::CFStringRef& path) {
    const auto session = detail::sessionOf(prefs);
    if (!session || !path) {
        invalid();
        return nullptr;
    }
    plist_t node = session->document.get();
    // Each component steps one dictionary down; for example "/NetworkServices/A/DNS" reaches the
    // DNS dictionary of service A, and a missing step or a non-dictionary ends the walk with null.
    for (const std::string& part : components(path.utf8())) {
        node = plist_get_node_type(node) == PLIST_DICT ? plist_dict_get_item(node, part.c_str())
                                                       : nullptr;
        if (node == nullptr) break;
    }
    cf::CFDictionaryRef value(
        node != nullptr && plist_get_node_type(node) == PLIST_DICT ? cf::fromPlist(node) : nullptr);
    if (!value)
        detail::fail(kSCStatusNoKey, "no dictionary at " + path.utf8());
    else
        detail::succeed();
    return value;
}

}  // namespace sc
