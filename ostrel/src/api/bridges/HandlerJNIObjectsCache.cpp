/*
 * Holds one Java handler behind a global reference and calls its method from native threads. cache
 * runs once on a Java thread: it resolves the method by signature and pins the object. invoke then
 * borrows or attaches a thread environment through AttachedThread, runs the caller's call, and
 * logs failures instead of passing them on. The destructor releases the global reference,
 * attaching the thread first if it is not attached.
 */
#include "api/bridges/HandlerJNIObjectsCache.h"

#include <exception>

#include "api/ALogger.h"

namespace ostrel {
namespace bridges {

namespace {

// The calling thread's environment, attached for the guard's life when it was not attached.
class AttachedThread {
public:
    explicit AttachedThread(JavaVM* vm) : vm(vm) {
        // GetEnv tells whether the thread is attached already. Only a detached thread is attached
        // here and remembered, so the destructor detaches just the threads this guard attached
        // itself.
        const jint state = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
        if (state == JNI_EDETACHED) {
            if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) == JNI_OK) {
                attachedHere = true;
            } else {
                env = nullptr;
            }
        } else if (state != JNI_OK) {
            // Any other answer, such as an unsupported version, leaves env null, so callers skip
            // their work.
            env = nullptr;
        }
    }
    ~AttachedThread() {
        if (attachedHere) {
            vm->DetachCurrentThread();
        }
    }
    AttachedThread(const AttachedThread&) = delete;
    AttachedThread& operator=(const AttachedThread&) = delete;

    JNIEnv* env = nullptr;

private:
    JavaVM* vm;
    bool attachedHere = false;
};

}  // namespace

HandlerJNIObjectsCache::~HandlerJNIObjectsCache() {
    if (handler == nullptr) {
        return;
    }
    AttachedThread thread(javaVM);
    if (thread.env != nullptr) {
        thread.env->DeleteGlobalRef(handler);
    }
}

bool HandlerJNIObjectsCache::cache(JNIEnv* env, JavaVM* vm, jobject handlerObject,
                                   const char* signature) {
    if (env == nullptr || vm == nullptr || handlerObject == nullptr || signature == nullptr) {
        return false;
    }
    jclass objectClass = env->GetObjectClass(handlerObject);
    if (objectClass == nullptr) {
        return false;
    }
    jmethodID method = env->GetMethodID(objectClass, "handle", signature);
    // The local class reference is not needed once the method is found, so it is freed before any
    // early return.
    env->DeleteLocalRef(objectClass);
    if (method == nullptr) {
        return false;
    }
    jobject global = env->NewGlobalRef(handlerObject);
    if (global == nullptr) {
        return false;
    }
    // The members are set only after every step has succeeded, so a failed cache leaves the object
    // empty and invoke does nothing.
    javaVM = vm;
    handler = global;
    handlerClass = true;
    methodId = method;
    return true;
}

void HandlerJNIObjectsCache::invoke(
    const std::string& category,
    const std::function<void(JNIEnv*, jobject, jmethodID)>& call) const {
    // An object that was never cached, or whose cache failed, drops every call without logging.
    if (!handlerClass || methodId == nullptr) {
        return;
    }
    AttachedThread thread(javaVM);
    if (thread.env == nullptr) {
        api::ALogger::instance()->error(category, "Failed to attach to the JVM");
        return;
    }
    try {
        call(thread.env, handler, methodId);
    } catch (const std::exception& e) {
        api::ALogger::instance()->error(category,
                                        std::string("Cannot call the Java handler: ") + e.what());
    }
    // This check runs even after a C++ throw, so an exception the Java handler raised never stays
    // pending on a thread that goes back to native code or is detached.
    if (thread.env->ExceptionCheck()) {
        thread.env->ExceptionDescribe();
        thread.env->ExceptionClear();
        api::ALogger::instance()->error(category, "The Java handler threw an exception");
    }
}

}  // namespace bridges
}  // namespace ostrel
