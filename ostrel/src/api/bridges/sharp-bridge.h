/* C exports of the engine: a host written in C drives the engine through these functions.
 * A manager handle is opaque; texts passed in are copied; texts handed to the host's
 * functions are valid only during the call. No export lets an exception out: a failure inside
 * the engine is written to the engine log and the export returns. */
#ifndef OSTREL_SHARP_BRIDGE_H
#define OSTREL_SHARP_BRIDGE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_EXPORT __attribute__((visibility("default")))

/* Bytes received and bytes sent by the tunnel so far; called on an engine event thread. */
typedef void (*TrafficStatsHandler)(int bytesIn, int bytesOut);
/* An ENotificationTypes value and its detail text; called on an engine event thread. */
typedef void (*StateChangesHandler)(int type, const char* detail);
/* One OpenVPN output line ending in "\r\n"; called on a new thread per line. */
typedef void (*LogStreamingHandler)(const char* line);

/* Null when the engine cannot be built. */
OSTREL_EXPORT void* CreateDefaultManager(void);
/* Call it when no other thread uses the manager. Null is ignored. */
OSTREL_EXPORT void ReleaseDefaultManager(void* manager);
/* Level 0 errors, 1 information, 2 debug (any other level is refused and changes nothing);
 * only the first call of the process takes effect. */
OSTREL_EXPORT void InitLogger(int level, const char* path);

/* Every export below ignores a null manager; the start exports also ignore a null text. */
OSTREL_EXPORT void SetManagementPort(void* manager, int port);
/* Blocks until OpenVPN runs. */
OSTREL_EXPORT void StartOpenVpnProc(void* manager, const char* workDir, const char* openVpnPath,
                                    const char* configText);
OSTREL_EXPORT void StartOpenVpnProcExtCert(void* manager, const char* workDir,
                                           const char* openVpnPath, const char* caCertName,
                                           const char* configText);
OSTREL_EXPORT void StartOpenVpnProcExtCertConfigRouting(void* manager, const char* workDir,
                                                        const char* openVpnPath,
                                                        const char* caCertName,
                                                        const char* configText,
                                                        bool isConfigRouting);
/* Blocks until OpenVPN has ended. */
OSTREL_EXPORT void StopOpenVpnProc(void* manager);
/* Blocks for the whole login. */
OSTREL_EXPORT void ConnectToMgmtInterface(void* manager, const char* userName,
                                          const char* password);
OSTREL_EXPORT void DisconnectFromMgmtInterface(void* manager);
/* Blocks until the manager has recorded an error. */
OSTREL_EXPORT void WaitForFirstError(void* manager);
/* A subscription lasts as long as the manager; a null handler is ignored. */
OSTREL_EXPORT void SubscribeOnTrafficStats(void* manager, TrafficStatsHandler handler);
OSTREL_EXPORT void SubscribeOnStateChanges(void* manager, StateChangesHandler handler);
OSTREL_EXPORT void SubscribeOnLogStreaming(void* manager, LogStreamingHandler handler);

#ifdef __cplusplus
}
#endif

#endif
