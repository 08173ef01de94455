/*
 * Exposes the engine to a C host as extern "C" functions. Each export casts the opaque handle back
 * to AManager, checks the pointers it guards, and runs its body through guarded, which turns any
 * exception into an error line on the engine log so nothing crosses the C boundary. The three
 * start exports share one helper, start, and differ only in the certificate name and routing flag
 * they pass. The subscribe exports wrap the host's function pointer in a C++ callable that
 * converts engine types to plain C values before calling it.
 */
#include "api/bridges/sharp-bridge.h"

#include <exception>
#include <string>

#include "api/ALogger.h"
#include "api/AManager.h"
#include "api/bridges/LineForwarder.h"
#include "api/bridges/LoggerLevel.h"

using ostrel::api::AManager;

namespace {

// Writes the export's failure to the engine log. It runs inside guarded's catch handlers, so its
// own catch-all swallows anything the logger throws; an exception from there would reach the C
// caller.
void logFailure(const char* exportName, const char* what) {
    try {
        ostrel::api::ALogger::instance()->error(exportName,
                                                std::string("Failed with an exception: ") + what);
    } catch (...) {
    }
}

// Runs the export's body; nothing thrown in it reaches the C caller.
template <class Body>
void guarded(const char* exportName, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        logFailure(exportName, e.what());
    } catch (...) {
        // A thrown value not derived from std::exception, such as an int, has no text, so a fixed
        // one is logged instead.
        logFailure(exportName, "unknown exception");
    }
}

// Only casts. The handle must come from CreateDefaultManager and not yet be released, because
// nothing here can tell a stale or foreign pointer apart.
AManager* managerOf(void* handle) { return static_cast<AManager*>(handle); }

// Shared body of the three start exports. exportName only names the export in a failure log line.
// Any StartArguments field not set below keeps its default.
void start(const char* exportName, void* handle, const char* workDir, const char* openVpnPath,
           const char* caCertName, const char* configText, bool isConfigRouting) {
    // A null text is refused like a null handle: a string cannot be made of it.
    if (handle == nullptr || workDir == nullptr || openVpnPath == nullptr ||
        caCertName == nullptr || configText == nullptr) {
        // A refused null returns without a log line, unlike a failure inside guarded.
        return;
    }
    guarded(exportName, [&] {
        AManager::StartArguments arguments;
        arguments.workDir = workDir;
        arguments.openVpnPath = openVpnPath;
        arguments.caCertName = caCertName;
        arguments.configText = configText;
        arguments.isConfigRouting = isConfigRouting;
        managerOf(handle)->start(arguments);
    });
}

}  // namespace

extern "C" {

void* CreateDefaultManager(void) {
    // Stays null if CreateDefault throws, so the host gets null instead of an exception.
    void* handle = nullptr;
    guarded("CreateDefaultManager",
            [&] { handle = static_cast<void*>(AManager::CreateDefault()); });
    return handle;
}

void ReleaseDefaultManager(void* manager) {
    // Not null-checked: ReleaseDefault deletes the pointer, and deleting a null pointer does
    // nothing.
    guarded("ReleaseDefaultManager", [&] { AManager::ReleaseDefault(managerOf(manager)); });
}

void InitLogger(int level, const char* path) {
    guarded("InitLogger", [&] {
        // A level the enumeration lacks is refused (logged) before the logger sees it.
        ostrel::api::ALogger::instance()->init(ostrel::bridges::loggerLevel(level), path);
    });
}

void SetManagementPort(void* manager, int port) {
    if (manager != nullptr) {
        guarded("SetManagementPort", [&] { managerOf(manager)->setManagementPort(port); });
    }
}

void StartOpenVpnProc(void* manager, const char* workDir, const char* openVpnPath,
                      const char* configText) {
    // Passes an empty certificate name rather than null, so start's null check does not refuse
    // this export.
    start("StartOpenVpnProc", manager, workDir, openVpnPath, "", configText, false);
}

void StartOpenVpnProcExtCert(void* manager, const char* workDir, const char* openVpnPath,
                             const char* caCertName, const char* configText) {
    start("StartOpenVpnProcExtCert", manager, workDir, openVpnPath, caCertName, configText, false);
}

void StartOpenVpnProcExtCertConfigRouting(void* manager, const char* workDir,
                                          const char* openVpnPath, const char* caCertName,
                                          const char* configText, bool isConfigRouting) {
    start("StartOpenVpnProcExtCertConfigRouting", manager, workDir, openVpnPath, caCertName,
          configText, isConfigRouting);
}

void StopOpenVpnProc(void* manager) {
    if (manager != nullptr) {
        guarded("StopOpenVpnProc", [&] { managerOf(manager)->stop(); });
    }
}

void ConnectToMgmtInterface(void* manager, const char* userName, const char* password) {
    if (manager != nullptr) {
        guarded("ConnectToMgmtInterface", [&] { managerOf(manager)->connect(userName, password); });
    }
}

void DisconnectFromMgmtInterface(void* manager) {
    if (manager != nullptr) {
        guarded("DisconnectFromMgmtInterface", [&] { managerOf(manager)->disconnect(); });
    }
}

void WaitForFirstError(void* manager) {
    if (manager != nullptr) {
        guarded("WaitForFirstError", [&] { managerOf(manager)->wait(); });
    }
}

void SubscribeOnTrafficStats(void* manager, TrafficStatsHandler handler) {
    if (manager != nullptr && handler != nullptr) {
        guarded("SubscribeOnTrafficStats", [&] {
            // The host's pointer is captured by value and outlives this call. The returned
            // subscription handle is dropped, so the subscription lasts as long as the manager.
            managerOf(manager)->subscribeOnTrafficStats(
                [handler](int bytesIn, int bytesOut) { handler(bytesIn, bytesOut); });
        });
    }
}

void SubscribeOnStateChanges(void* manager, StateChangesHandler handler) {
    if (manager != nullptr && handler != nullptr) {
        guarded("SubscribeOnStateChanges", [&] {
            managerOf(manager)->subscribeOnStateChanges(
                [handler](ostrel::api::ENotificationTypes type, const char* detail) {
                    // The enumeration reaches the host as its int value. detail is the engine's
                    // pointer, passed through unchanged.
                    handler(static_cast<int>(type), detail);
                });
        });
    }
}

void SubscribeOnLogStreaming(void* manager, LogStreamingHandler handler) {
    if (manager != nullptr && handler != nullptr) {
        guarded("SubscribeOnLogStreaming", [&] {
            // The c_str pointer handed to the host is valid only while the handler runs, since it
            // belongs to the forwarded line.
            managerOf(manager)->subscribeOnLogStreaming(ostrel::bridges::LineForwarder(
                [handler](const std::string& line) { handler(line.c_str()); },
                "SubscribeOnLogStreaming"));
        });
    }
}

}  // extern "C"
