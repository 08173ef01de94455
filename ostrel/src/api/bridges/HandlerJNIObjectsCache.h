#pragma once

#include <jni.h>

#include <functional>
#include <string>

namespace ostrel {
namespace bridges {

// One Java handler object and its method "handle", held by the one engine subscriber that
// calls it. The object is held by a global reference, released with this cache.
class HandlerJNIObjectsCache {
public:
    HandlerJNIObjectsCache() = default;
    // Any thread; attaches to the VM for the release when the thread is not attached.
    ~HandlerJNIObjectsCache();
    HandlerJNIObjectsCache(const HandlerJNIObjectsCache&) = delete;
    HandlerJNIObjectsCache& operator=(const HandlerJNIObjectsCache&) = delete;

    // Java thread. False when environment, VM, object or signature is null, or when the object
    // has no method "handle" of the signature (the JVM's NoSuchMethodError is then pending).
    bool cache(JNIEnv* env, JavaVM* vm, jobject handlerObject, const char* signature);

    // Engine thread: attaches the thread to the VM (unless it is attached already), runs `call`
    // with the handler and its method, logs what `call` throws, clears and logs an exception
    // the handler threw, and
    // detaches again. On attach failure the call is dropped and the failure logged under
    // `category` and printed to standard output.
    void invoke(const std::string& category,
                const std::function<void(JNIEnv*, jobject, jmethodID)>& call) const;

private:
    JavaVM* javaVM = nullptr;
    jobject handler = nullptr;
    bool handlerClass = false;
    jmethodID methodId = nullptr;
};

}  // namespace bridges
}  // namespace ostrel
