/*
 * Implements the dynamic store calls over one property-list file. A handle carries only the file
 * path read at creation and its name. Each get, set or remove builds an OpenStore, which makes
 * missing parent directories, takes the file lock (shared for reads, exclusive for changes, always
 * waiting) and parses the file, or starts from an empty dictionary when there is no file yet.
 * Changes are made to that in-memory dictionary and written whole while the same lock is still
 * held, because the OpenStore lives until the function returns. A read that finds nothing stored
 * falls back to the live answer for interface-state keys.
 */
#include "sysconfig/SCDynamicStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "corefoundation/PropertyList.h"
#include "sysconfig/InterfaceState.h"
#include "sysconfig/PlistFile.h"
#include "sysconfig/SCStatus.h"

namespace sc {

namespace {

// Read once per handle, in SCDynamicStoreCreate, so a later setDynamicStoreFile does not move
// handles that already exist.
detail::StoreLocation location(kDefaultDynamicStoreFile);

struct StoreObject final : cf::Object {
    StoreObject(std::string p, std::string n) : path(std::move(p)), name(std::move(n)) {}
    // Equality is identity: two handles with the same path and name still compare unequal.
    bool equals(const cf::Object& other) const override { return this == &other; }
    std::string path;
    std::string name;
};

// Makes the directories leading to `path`; false with the status set when one cannot be made.
bool makeParents(const std::string& path) {
    // The search starts at index 1 so a leading '/' never yields an empty directory name, and only
    // text before a slash is made, so the file itself is never created here. Example:
    // "/a/b/f.plist" makes "/a" and then "/a/b".
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        // EEXIST is accepted so that directories already present pass.
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            return detail::fail(kSCStatusFailed,
                                "mkdir " + directory + ": " + std::strerror(errno));
        }
    }
    return true;
}

// The store's file locked for reading or changing, with its content (an empty dictionary when
// the file does not exist yet).
struct OpenStore {
    detail::FileLock lock;
    detail::Plist root;

    bool open(const StoreObject& store, bool exclusive) {
        // Parents come first because the lock file sits beside the store file and cannot be opened
        // without its directory.
        if (!makeParents(store.path) || !lock.acquire(store.path, exclusive, true)) return false;
        detail::FileIdentity identity;
        if (detail::readPlistFile(store.path, root, identity)) return true;
        // Only a missing file becomes an empty dictionary; unreadable or malformed content keeps
        // the status readPlistFile recorded and fails the call.
        if (SCError() != kSCStatusNoConfigFile) return false;
        root.reset(plist_new_dict());
        return true;
    }
};

std::shared_ptr<const StoreObject> storeOf(const cf::CFTypeRef& store, const cf::CFStringRef& key) {
    auto object = store.objectAs<StoreObject>();
    // The failure is recorded when either is missing; the result is null in both cases, since a
    // null object is returned as it is.
    if (!object || !key) detail::fail(kSCStatusInvalidArgument, "no store or no key");
    return key ? object : nullptr;
}

}  // namespace

void setDynamicStoreFile(const std::string& path) { location.set(path); }

std::string dynamicStoreFile() { return location.get(); }

SCDynamicStoreRef::SCDynamicStoreRef(const cf::CFTypeRef& value)
    : cf::CFTypeRef(value.objectAs<StoreObject>() ? value : nullptr) {}

SCDynamicStoreRef SCDynamicStoreCreate(cf::CFAllocatorRef, const cf::CFStringRef& name,
                                       SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context) {
    if (!name || callout != nullptr || context != nullptr) {
        detail::fail(kSCStatusInvalidArgument, "a store needs a name and takes no callout");
        return nullptr;
    }
    detail::succeed();
    return SCDynamicStoreRef(
        cf::CFTypeRef::fromObject(std::make_shared<StoreObject>(dynamicStoreFile(), name.utf8())));
}

cf::CFPropertyListRef SCDynamicStoreCopyValue(const SCDynamicStoreRef& store,
                                              const cf::CFStringRef& key) {
    const auto object = storeOf(store, key);
    if (!object) return nullptr;
    const std::string text = key.utf8();
    cf::CFPropertyListRef value;
    {
        OpenStore file;
        if (!file.open(*object, false)) return nullptr;
        // Scoped so the shared lock is released before the live interface query, which can block
        // on the kernel.
        value = cf::fromPlist(plist_dict_get_item(file.root.get(), text.c_str()));
    }
    std::string interface;
    int family = 0;
    if (!value && detail::parseInterfaceStateKey(text, interface, family)) {
        // The status is reset first so that a null answer with OK means the interface has no
        // address, which is told apart from a failure that interfaceState recorded.
        detail::succeed();
        value = detail::interfaceState(interface, family);
        // A failure from interfaceState is kept instead of being overwritten by kSCStatusNoKey.
        if (!value && SCError() != kSCStatusOK) return nullptr;
    }
    if (!value)
        detail::fail(kSCStatusNoKey, "no value for " + text);
    else
        detail::succeed();
    return value;
}

cf::Boolean SCDynamicStoreSetValue(const SCDynamicStoreRef& store, const cf::CFStringRef& key,
                                   const cf::CFPropertyListRef& value) {
    const auto object = storeOf(store, key);
    if (!object) return false;
    // Converted before the lock is taken, so a value that cannot be stored fails without touching
    // the file.
    detail::Plist converted(cf::toPlist(value));
    if (!converted) {
        return detail::fail(kSCStatusInvalidArgument, "the value is not a property list");
    }
    OpenStore file;
    if (!file.open(*object, true)) return false;
    // The released node is handed to the dictionary, replacing any value already under the key.
    plist_dict_set_item(file.root.get(), key.utf8().c_str(), converted.release());
    detail::FileIdentity written;
    if (!detail::writePlistFile(object->path, file.root.get(), written)) return false;
    detail::succeed();
    return true;
}

cf::Boolean SCDynamicStoreRemoveValue(const SCDynamicStoreRef& store, const cf::CFStringRef& key) {
    const auto object = storeOf(store, key);
    if (!object) return false;
    OpenStore file;
    if (!file.open(*object, true)) return false;
    const std::string text = key.utf8();
    // Only a stored value counts, so a live interface key with nothing stored gives
    // kSCStatusNoKey.
    if (plist_dict_get_item(file.root.get(), text.c_str()) == nullptr) {
        return detail::fail(kSCStatusNoKey, "no value stored for " + text);
    }
    plist_dict_remove_item(file.root.get(), text.c_str());
    detail::FileIdentity written;
    if (!detail::writePlistFile(object->path, file.root.get(), written)) return false;
    detail::succeed();
    return true;
}

}  // namespace sc
