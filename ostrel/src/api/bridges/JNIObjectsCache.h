#pragma once

#include <jni.h>

#include <atomic>

namespace ostrel {
namespace bridges {

// The Java VM that the JNI exports call back into, shared by all managers of the process.
class JNIObjectsCache {
public:
    // Java thread: true when the VM is known, asking the environment for it the first time.
    bool cache(JNIEnv* env);
    // Any thread; null until cached.
    JavaVM* vm() const { return javaVM.load(); }

private:
    std::atomic<JavaVM*> javaVM{nullptr};
};

}  // namespace bridges
}  // namespace ostrel
