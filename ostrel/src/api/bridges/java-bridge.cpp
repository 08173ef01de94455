// JNI exports of the engine: the native side of the Java class ostreljava.bridge.OstrelManager.
// The manager travels to Java as a long. No export lets a C++ exception out: it becomes a
// java.lang.RuntimeException with the exception's text. A zero handle is ignored.
#include <jni.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "api/ALogger.h"
#include "api/AManager.h"
#include "api/bridges/HandlerJNIObjectsCache.h"
#include "api/bridges/JNIObjectsCache.h"
#include "api/bridges/JniText.h"
#include "api/bridges/LineForwarder.h"
#include "api/bridges/LoggerLevel.h"

using ostrel::api::AManager;
using ostrel::bridges::fromJava;
using ostrel::bridges::HandlerJNIObjectsCache;
using ostrel::bridges::toJava;

// Expands to an exported C function named after the Java class's native method. For example,
// OSTREL_JNI(StopOpenVpnProc) defines Java_ostreljava_bridge_OstrelManager_StopOpenVpnProc
// returning void. Default visibility keeps the function exported even when other symbols are
// hidden.
#define OSTREL_JNI(name)                              \
    extern "C" __attribute__((visibility("default"))) \
    JNIEXPORT void JNICALL Java_ostreljava_bridge_OstrelManager_##name

namespace {

// There is one cache for the whole library, and every subscription reads the same VM from it.
ostrel::bridges::JNIObjectsCache globalJNICache;
// Serves as the log category of both the traffic and the state subscriptions.
const std::string notificationHandlerFuncName =
    "Java_ostreljava_bridge_OstrelManager_SubscribeOnCrashHandler";
const std::string logSubscriptionHandlerFuncName =
    "Java_ostreljava_bridge_OstrelManager_SubscribeOnLogStreaming";

void throwJava(JNIEnv* env, const char* text) {
    // Throwing while another exception is pending is not allowed, so the first exception wins.
    if (env->ExceptionCheck()) {
        return;  // the JVM's own exception says more
    }
    // When the class cannot be found, FindClass leaves its own exception pending, so Java still
    // sees a failure.
    jclass type = env->FindClass("java/lang/RuntimeException");
    if (type != nullptr) {
        env->ThrowNew(type, text);
        env->DeleteLocalRef(type);
    }
}

// Runs the export's body; what it throws reaches Java as a RuntimeException.
template <class Body>
void guarded(JNIEnv* env, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        throwJava(env, e.what());
    } catch (...) {
        throwJava(env, "Unknown failure in the engine");
    }
}

// The handle must be one that CreateDefaultManager returned and ReleaseObject has not yet
// released; it is cast back through intptr_t.
AManager* managerOf(jlong handle) {
    return reinterpret_cast<AManager*>(static_cast<intptr_t>(handle));
}

// Calls the handler's method with the leading arguments and a new String of `text`.
template <class... Leading>
void callWithText(JNIEnv* env, jobject object, jmethodID method, const char* text,
                  Leading... leading) {
    // When the String cannot be made, the JVM's exception is pending and the handler is not
    // called; invoke then clears and logs that exception.
    jstring string = toJava(env, text);
    if (string == nullptr) {
        return;
    }
    // The leading arguments come before the text, matching signatures such as
    // "(ILjava/lang/String;)V", where the state type is first.
    env->CallVoidMethod(object, method, leading..., string);
    // The reference is freed at once because, on a thread that was already attached, local
    // references would otherwise stay until the thread returns to Java.
    env->DeleteLocalRef(string);
}

// Steps 1 and 2 of every subscription: the VM and this subscription's handler.
std::shared_ptr<HandlerJNIObjectsCache> cacheHandler(JNIEnv* env, jobject handler,
                                                     const char* signature,
                                                     const std::string& category,
                                                     const char* cacheError) {
    // Each subscription gets its own cache. The callback's copies share it through the shared_ptr,
    // so the global reference lives as long as the engine keeps the callback.
    if (!globalJNICache.cache(env)) {
        ostrel::api::ALogger::instance()->error(category, "Cannot cache the JVM handler");
        return nullptr;
    }
    auto cached = std::make_shared<HandlerJNIObjectsCache>();
    // On this failure a NoSuchMethodError may be pending. The export returns without throwing, so
    // that error reaches Java on return and the subscription is not made.
    if (!cached->cache(env, globalJNICache.vm(), handler, signature)) {
        ostrel::api::ALogger::instance()->error(category, cacheError);
        return nullptr;
    }
    return cached;
}

// `caCertName` null: the export takes no CA name.
void start(JNIEnv* env, jlong handle, jstring workDir, jstring openVpnPath,
           const jstring* caCertName, jstring configText, bool isConfigRouting) {
    // The handle is checked before any text is read, so a zero handle is ignored even when the
    // texts are null.
    if (handle == 0) {
        return;
    }
    guarded(env, [&] {
        // Every text is read before start runs, so a null or unreadable argument throws and the
        // manager is never started with only part of its arguments.
        AManager::StartArguments arguments;
        arguments.workDir = fromJava(env, workDir);
        arguments.openVpnPath = fromJava(env, openVpnPath);
        // Without a CA name, caCertName keeps the default of StartArguments.
        if (caCertName != nullptr) {
            arguments.caCertName = fromJava(env, *caCertName);
        }
        arguments.configText = fromJava(env, configText);
        arguments.isConfigRouting = isConfigRouting;
        managerOf(handle)->start(arguments);
    });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) JNIEXPORT jlong JNICALL
Java_ostreljava_bridge_OstrelManager_CreateDefaultManager(JNIEnv* env, jclass) {
    // The handle stays 0 when CreateDefault throws, so Java receives 0 with a RuntimeException
    // pending.
    jlong handle = 0;
    guarded(env, [&] {
        handle = static_cast<jlong>(reinterpret_cast<intptr_t>(AManager::CreateDefault()));
    });
    return handle;
}

OSTREL_JNI(ReleaseObject)(JNIEnv* env, jclass, jlong handle) {
    guarded(env, [&] { AManager::ReleaseDefault(managerOf(handle)); });
}

OSTREL_JNI(InitLogger)(JNIEnv* env, jclass, jint level, jstring path) {
    guarded(env, [&] {
        // A level the enumeration lacks reaches Java as a RuntimeException.
        ostrel::api::ALogger::instance()->init(ostrel::bridges::loggerLevel(level),
                                               fromJava(env, path));
    });
}

OSTREL_JNI(SetManagementPort)(JNIEnv* env, jclass, jlong handle, jint port) {
    if (handle != 0) {
        guarded(env, [&] { managerOf(handle)->setManagementPort(port); });
    }
}

OSTREL_JNI(StartOpenVpnProc)
(JNIEnv* env, jclass, jlong handle, jstring workDir, jstring openVpnPath, jstring configText) {
    // The plain export passes no CA name and sets routing to false.
    start(env, handle, workDir, openVpnPath, nullptr, configText, false);
}

OSTREL_JNI(StartOpenVpnProcExtCert)
(JNIEnv* env, jclass, jlong handle, jstring workDir, jstring openVpnPath, jstring caCertName,
 jstring configText) {
    start(env, handle, workDir, openVpnPath, &caCertName, configText, false);
}

OSTREL_JNI(StartOpenVpnProcExtCertConfigRouting)
(JNIEnv* env, jclass, jlong handle, jstring workDir, jstring openVpnPath, jstring caCertName,
 jstring configText, jboolean isConfigRouting) {
    // Any jboolean other than JNI_FALSE counts as true.
    start(env, handle, workDir, openVpnPath, &caCertName, configText, isConfigRouting != JNI_FALSE);
}

OSTREL_JNI(StopOpenVpnProc)(JNIEnv* env, jclass, jlong handle) {
    if (handle != 0) {
        guarded(env, [&] { managerOf(handle)->stop(); });
    }
}

OSTREL_JNI(ConnectToMgmtInterface)
(JNIEnv* env, jclass, jlong handle, jstring userName, jstring password) {
    if (handle != 0) {
        guarded(env, [&] {
            // The user name is read first, so a null user name throws before the password is read.
            std::string user = fromJava(env, userName);
            std::string secret = fromJava(env, password);
            managerOf(handle)->connect(user, secret);
        });
    }
}

OSTREL_JNI(PushOpenVpnCommand)(JNIEnv* env, jclass, jlong handle, jstring command) {
    if (handle != 0) {
        guarded(env, [&] { managerOf(handle)->pushOpenVpnCommand(fromJava(env, command)); });
    }
}

OSTREL_JNI(DisconnectFromMgmtInterface)(JNIEnv* env, jclass, jlong handle) {
    if (handle != 0) {
        guarded(env, [&] { managerOf(handle)->disconnect(); });
    }
}

OSTREL_JNI(WaitForFirstError)(JNIEnv* env, jclass, jlong handle) {
    if (handle != 0) {
        // Blocks the calling Java thread until the manager's wait returns.
        guarded(env, [&] { managerOf(handle)->wait(); });
    }
}

OSTREL_JNI(SubscribeOnTrafficStats)(JNIEnv* env, jclass, jlong handle, jobject handler) {
    if (handle == 0) {
        return;
    }
    guarded(env, [&] {
        auto cached = cacheHandler(env, handler, "(II)V", notificationHandlerFuncName,
                                   "Cannot cache the ICrashEventHandler JNI object");
        if (!cached) {
            return;
        }
        // The callback captures the shared_ptr by value, so the handler's global reference is
        // released only when the engine drops the last copy of the callback, on whichever thread
        // that happens.
        managerOf(handle)->subscribeOnTrafficStats([cached](int bytesIn, int bytesOut) {
            cached->invoke(notificationHandlerFuncName,
                           [&](JNIEnv* callEnv, jobject object, jmethodID method) {
                               // bytesIn and bytesOut are captured by reference; this holds
                               // because invoke runs the call synchronously before the callback
                               // returns.
                               callEnv->CallVoidMethod(object, method, bytesIn, bytesOut);
                           });
        });
    });
}

OSTREL_JNI(SubscribeOnStateChanges)(JNIEnv* env, jclass, jlong handle, jobject handler) {
    if (handle == 0) {
        return;
    }
    guarded(env, [&] {
        auto cached =
            cacheHandler(env, handler, "(ILjava/lang/String;)V", notificationHandlerFuncName,
                         "Cannot cache the ICrashEventHandler JNI object");
        if (!cached) {
            return;
        }
        managerOf(handle)->subscribeOnStateChanges(
            [cached](ostrel::api::ENotificationTypes type, const char* detail) {
                cached->invoke(notificationHandlerFuncName, [&](JNIEnv* callEnv, jobject object,
                                                                jmethodID method) {
                    // The detail is valid only during the callback, and the String is made inside
                    // it, so the text is copied before the engine releases it.
                    callWithText(callEnv, object, method, detail, static_cast<jint>(type));
                });
            });
    });
}

OSTREL_JNI(SubscribeOnLogStreaming)(JNIEnv* env, jclass, jlong handle, jobject handler) {
    if (handle == 0) {
        return;
    }
    guarded(env, [&] {
        auto cached =
            cacheHandler(env, handler, "(Ljava/lang/String;)V", logSubscriptionHandlerFuncName,
                         "Cannot cache the ILogStreamingHandler JNI object");
        if (!cached) {
            return;
        }
        // Log lines go through LineForwarder so that the output reader never waits for Java. Each
        // line is copied and delivered on its own thread, which invoke attaches and then detaches.
        managerOf(handle)->subscribeOnLogStreaming(ostrel::bridges::LineForwarder(
            [cached](const std::string& line) {
                cached->invoke(logSubscriptionHandlerFuncName,
                               [&](JNIEnv* callEnv, jobject object, jmethodID method) {
                                   // line is the forwarder's copy, which stays alive for the whole
                                   // run of the delivering thread.
                                   callWithText(callEnv, object, method, line.c_str());
                               });
            },
            logSubscriptionHandlerFuncName));
    });
}
