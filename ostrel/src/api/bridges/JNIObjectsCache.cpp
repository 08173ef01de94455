/*
 * Caches the process's Java VM once, from the first environment that can report it; later calls
 * return true without asking again.
 */
#include "api/bridges/JNIObjectsCache.h"

namespace ostrel {
namespace bridges {

bool JNIObjectsCache::cache(JNIEnv* env) {
    if (javaVM.load() != nullptr) {
        return true;
    }
    JavaVM* found = nullptr;
    if (env == nullptr || env->GetJavaVM(&found) != JNI_OK || found == nullptr) {
        return false;
    }
    javaVM.store(found);
    return true;
}

}  // namespace bridges
}  // namespace ostrel
