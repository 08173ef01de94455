/*
 * Two guards over the library's store paths. Each constructor saves the current preferences and
 * dynamic-store paths in its initializer list before redirecting them, and the destructor puts the
 * saved paths back. Nested guards therefore unwind correctly when destroyed in reverse order.
 */
#include "ScratchStores.h"

#include "sysconfig/SCDynamicStore.h"
#include "sysconfig/SCPreferences.h"

namespace testsupport {

ScratchStores::ScratchStores()
    : earlierPreferences(sc::preferencesFile()), earlierDynamicStore(sc::dynamicStoreFile()) {
    // `preferences` and `dynamicStore` are already set from `dir` here, since members are built
    // before the constructor body runs.
    sc::setPreferencesFile(preferences);
    sc::setDynamicStoreFile(dynamicStore);
}

ScratchStores::~ScratchStores() {
    sc::setPreferencesFile(earlierPreferences);
    sc::setDynamicStoreFile(earlierDynamicStore);
}

DefaultStores::DefaultStores()
    : earlierPreferences(sc::preferencesFile()), earlierDynamicStore(sc::dynamicStoreFile()) {
    sc::setPreferencesFile(sc::kDefaultPreferencesFile);
    sc::setDynamicStoreFile(sc::kDefaultDynamicStoreFile);
}

DefaultStores::~DefaultStores() {
    sc::setPreferencesFile(earlierPreferences);
    sc::setDynamicStoreFile(earlierDynamicStore);
}

}  // namespace testsupport
