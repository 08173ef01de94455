// Native side of ostreljava.bridge.test.FakeEngine: a manager of fake components that the Java
// test drives through the real JNI exports, and the means to raise events on it.
#include <jni.h>

#include <boost/make_shared.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "FakeEngine.h"
#include "api/AManager.h"
#include "management/VpnManager.h"

namespace {

// Maps each handle given to Java to its fake builder, so later calls can raise events on the
// fakes. Guarded by registryMutex.
std::mutex registryMutex;
std::map<jlong, boost::shared_ptr<testsupport::FakeBuilder>> registry;

// Returns null for a handle never created or already forgotten.
boost::shared_ptr<testsupport::FakeBuilder> builderOf(jlong handle) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto found = registry.find(handle);
    return found == registry.end() ? nullptr : found->second;
}

// Copies the array byte for byte with no UTF conversion, sized from the array's length.
std::string bytesOf(JNIEnv* env, jbyteArray bytes) {
    std::string text(static_cast<size_t>(env->GetArrayLength(bytes)), '\0');
    env->GetByteArrayRegion(bytes, 0, static_cast<jsize>(text.size()),
                            reinterpret_cast<jbyte*>(&text[0]));
    return text;
}

// Copies the modified UTF-8 chars before releasing them, since the JVM may reclaim them after
// ReleaseStringUTFChars.
std::string textOf(JNIEnv* env, jstring text) {
    const char* chars = env->GetStringUTFChars(text, nullptr);
    std::string copy(chars);
    env->ReleaseStringUTFChars(text, chars);
    return copy;
}

}  // namespace

// Expands to the JNI symbol name Java_ostreljava_bridge_test_FakeEngine_<name> with C linkage.
#define FAKE_JNI(type, name) \
    extern "C" JNIEXPORT type JNICALL Java_ostreljava_bridge_test_FakeEngine_##name

// The handle is the AManager pointer as an integer, the same value the real exports take, and it
// doubles as the registry key.
FAKE_JNI(jlong, create)(JNIEnv*, jclass) {
    auto builder = boost::make_shared<testsupport::FakeBuilder>();
    ostrel::api::AManager* manager = new ostrel::management::VpnManager(builder);
    builder->journalPayloads();
    const jlong handle = static_cast<jlong>(reinterpret_cast<intptr_t>(manager));
    std::lock_guard<std::mutex> lock(registryMutex);
    registry[handle] = builder;
    return handle;
}

// Drops only the registry entry.
FAKE_JNI(void, forget)(JNIEnv*, jclass, jlong handle) {
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(handle);
}

FAKE_JNI(void, raiseState)(JNIEnv* env, jclass, jlong handle, jint type, jbyteArray detail) {
    builderOf(handle)->channel->notifyStateChanges(
        static_cast<ostrel::api::ENotificationTypes>(type), bytesOf(env, detail));
}

FAKE_JNI(void, raiseTraffic)(JNIEnv*, jclass, jlong handle, jint bytesIn, jint bytesOut) {
    builderOf(handle)->channel->notifyTrafficStats(bytesIn, bytesOut);
}

FAKE_JNI(void, emitLine)(JNIEnv* env, jclass, jlong handle, jbyteArray line) {
    builderOf(handle)->process->lines(bytesOf(env, line).c_str());
}

FAKE_JNI(jobjectArray, journal)(JNIEnv* env, jclass, jlong handle) {
    const auto entries = builderOf(handle)->journal->entries();
    // Each element is released right after it is stored, so local references do not pile up across
    // a long journal.
    jclass stringClass = env->FindClass("java/lang/String");
    jobjectArray result =
        env->NewObjectArray(static_cast<jsize>(entries.size()), stringClass, nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
        jstring entry = env->NewStringUTF(entries[i].c_str());
        env->SetObjectArrayElement(result, static_cast<jsize>(i), entry);
        env->DeleteLocalRef(entry);
    }
    return result;
}

FAKE_JNI(jstring, popCommand)(JNIEnv* env, jclass, jlong handle) {
    // Returns the text taken from the fake command queue as a Java string.
    return env->NewStringUTF(builderOf(handle)->queue->pop().c_str());
}

FAKE_JNI(void, failLaunchWith)(JNIEnv* env, jclass, jlong handle, jstring text) {
    builderOf(handle)->launchFailure = textOf(env, text);
}
