#include "ScratchStores.h"

#include "sysconfig/SCDynamicStore.h"
#include "sysconfig/SCPreferences.h"

namespace testsupport {

ScratchStores::ScratchStores()
    : earlierPreferences(sc::preferencesFile()), earlierDynamicStore(sc::dynamicStoreFile()) {
    sc::setPreferencesFile(preferences);
    sc::setDynamicStoreFile(dynamicStore);
}

ScratchStores::~ScratchStores() {
    sc::setPreferencesFile(earlierPreferences);
    sc::setDynamicStoreFile(earlierDynamicStore);
}

}  // namespace testsupport
