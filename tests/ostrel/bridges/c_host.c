/* A host written in C that drives the engine through its C exports only.
 *
 *   ostrel_c_host --exports
 *       creates and releases a manager, subscribes to it and calls every export with a null
 *       manager; exits 0 when nothing failed.
 *   ostrel_c_host WORKDIR OPENVPN CONFIGFILE USER PASSWORD
 *       one full session: start, connect, wait for the process, connection and tunnel events,
 *       two traffic counters and OpenVPN's "Initialization Sequence Completed" line,
 *       disconnect, stop; exits 0 when all arrived within 60 s, OpenVPN is gone after the stop
 *       and neither a management error nor an exit was reported. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "api/bridges/sharp-bridge.h"

/* The notification type values this host acts on. */
enum {
    ProcessStarted = 0,
    ProcessExited = 1,
    MgmtConnected = 2,
    MgmtConnectionError = 3,
    TunnelIpAssigned = 7
};

/* Guards every counter below, because callbacks arrive on engine threads while runSession polls. */
static pthread_mutex_t seenMutex = PTHREAD_MUTEX_INITIALIZER;
static int trafficEvents;
static int logLines;
static bool initializationCompleted;
/* One slot per type 0 to 16; onState ignores types outside that range. */
static int stateCount[17];
/* snprintf keeps at most 63 characters plus the terminator. */
static char tunnelAddress[64];
/* Parsed with atoi from the ProcessStarted detail; stays 0 if that event never came. */
static int processId;

static void onTraffic(int bytesIn, int bytesOut) {
    pthread_mutex_lock(&seenMutex);
    ++trafficEvents;
    pthread_mutex_unlock(&seenMutex);
    printf("traffic in=%d out=%d\n", bytesIn, bytesOut);
}

static void onState(int type, const char* detail) {
    pthread_mutex_lock(&seenMutex);
    if (type >= 0 && type < 17) {
        ++stateCount[type];
    }
    if (type == TunnelIpAssigned) {
        snprintf(tunnelAddress, sizeof tunnelAddress, "%s", detail);
    }
    if (type == ProcessStarted) {
        processId = atoi(detail);
    }
    pthread_mutex_unlock(&seenMutex);
    printf("state %d '%s'\n", type, detail);
}

/* For example, "ab\r\n" ends with "\r\n", while a text shorter than the ending never matches. */
static bool endsWith(const char* text, const char* ending) {
    const size_t length = strlen(text), endingLength = strlen(ending);
    return length >= endingLength && strcmp(text + length - endingLength, ending) == 0;
}

static void onLine(const char* line) {
    pthread_mutex_lock(&seenMutex);
    ++logLines;
    /* Log lines arrive with OpenVPN's CRLF ending, and the leading space keeps a partial word from
       matching. */
    if (endsWith(line, " Initialization Sequence Completed\r\n")) {
        initializationCompleted = true;
    }
    pthread_mutex_unlock(&seenMutex);
    fputs(line, stdout);
}

/* Subscribes, sets a port and releases, with no session started. Every call with a NULL manager
   must return without crashing. */
static int checkExports(void) {
    void* manager = CreateDefaultManager();
    if (manager == NULL) {
        fprintf(stderr, "CreateDefaultManager returned NULL\n");
        return 1;
    }
    SubscribeOnTrafficStats(manager, onTraffic);
    SubscribeOnStateChanges(manager, onState);
    SubscribeOnLogStreaming(manager, onLine);
    SetManagementPort(manager, 7777);

    SetManagementPort(NULL, 1);
    StartOpenVpnProc(NULL, "/nonexistent", "/nonexistent", "");
    StartOpenVpnProcExtCert(NULL, "/nonexistent", "/nonexistent", "ca", "");
    StartOpenVpnProcExtCertConfigRouting(NULL, "/nonexistent", "/nonexistent", "ca", "", true);
    ConnectToMgmtInterface(NULL, "u", "p");
    DisconnectFromMgmtInterface(NULL);
    StopOpenVpnProc(NULL);
    WaitForFirstError(NULL);
    SubscribeOnTrafficStats(NULL, onTraffic);
    SubscribeOnStateChanges(NULL, onState);
    SubscribeOnLogStreaming(NULL, onLine);
    ReleaseDefaultManager(NULL);

    ReleaseDefaultManager(manager);
    printf("exports: ok\n");
    return 0;
}

/* Reads the file into a buffer that doubles whenever fewer than 2 bytes are free, always keeping
   one byte for the terminator. For example, 4096 bytes take reads of at most 4095. Returns NULL if
   the file cannot be opened. */
static char* readWhole(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        return NULL;
    }
    size_t size = 0, capacity = 4096;
    char* text = malloc(capacity);
    size_t got;
    while (text != NULL && (got = fread(text + size, 1, capacity - size - 1, file)) > 0) {
        size += got;
        if (capacity - size < 2) {
            capacity *= 2;
            text = realloc(text, capacity);
        }
    }
    fclose(file);
    if (text != NULL) {
        text[size] = '\0';
    }
    return text;
}

/* Requires exactly one start, one connection and one tunnel address, at least two traffic counters
   and the completion line. */
static bool sessionComplete(void) {
    pthread_mutex_lock(&seenMutex);
    bool complete = stateCount[ProcessStarted] == 1 && stateCount[MgmtConnected] == 1 &&
                    stateCount[TunnelIpAssigned] == 1 && trafficEvents >= 2 &&
                    initializationCompleted;
    pthread_mutex_unlock(&seenMutex);
    return complete;
}

static int runSession(const char* workDir, const char* openVpn, const char* configFile,
                      const char* user, const char* password) {
    char* config = readWhole(configFile);
    if (config == NULL) {
        fprintf(stderr, "cannot read %s\n", configFile);
        return 1;
    }
    char logPath[4096];
    snprintf(logPath, sizeof logPath, "%s/log.txt", workDir);
    /* Level 2 is debug in InitLogger's numbering. */
    InitLogger(2, logPath);

    void* manager = CreateDefaultManager();
    if (manager == NULL) {
        free(config);
        return 1;
    }
    SubscribeOnTrafficStats(manager, onTraffic);
    SubscribeOnStateChanges(manager, onState);
    SubscribeOnLogStreaming(manager, onLine);

    StartOpenVpnProc(manager, workDir, openVpn, config);
    ConnectToMgmtInterface(manager, user, password);
    /* 600 pauses of 100 ms bound the wait at 60 s. */
    for (int i = 0; i < 600 && !sessionComplete(); ++i) {
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    bool complete = sessionComplete();
    DisconnectFromMgmtInterface(manager);
    StopOpenVpnProc(manager);
    pthread_mutex_lock(&seenMutex);
    const int pid = processId;
    pthread_mutex_unlock(&seenMutex);
    /* kill with signal 0 only probes whether the process exists, and ESRCH means it does not. A
       pid of 0, meaning no start was seen, counts as not gone. */
    const bool gone = pid > 0 && kill(pid, 0) == -1 && errno == ESRCH;
    /* Longer than a worker cycle and an exit watch: what the stop could wrongly raise. */
    struct timespec settle = {1, 200 * 1000 * 1000};
    nanosleep(&settle, NULL);
    ReleaseDefaultManager(manager);
    free(config);

    pthread_mutex_lock(&seenMutex);
    /* Any error or exit reported during the session or the settle time counts against it, since
       the stop should raise neither. */
    const bool quiet = stateCount[MgmtConnectionError] == 0 && stateCount[ProcessExited] == 0;
    printf("session: %s, tunnel address '%s', %d traffic events, %d lines, OpenVPN %s, %s\n",
           complete ? "complete" : "INCOMPLETE", tunnelAddress, trafficEvents, logLines,
           gone ? "gone" : "STILL THERE", quiet ? "no error reported" : "AN ERROR REPORTED");
    pthread_mutex_unlock(&seenMutex);
    /* Exit code 0 needs all three checks to pass; 1 otherwise. */
    return complete && gone && quiet ? 0 : 1;
}

int main(int argc, char** argv) {
    /* Exit code 2 below marks wrong usage, apart from 1 for a failed check. */
    if (argc == 2 && strcmp(argv[1], "--exports") == 0) {
        return checkExports();
    }
    if (argc == 6) {
        return runSession(argv[1], argv[2], argv[3], argv[4], argv[5]);
    }
    fprintf(stderr, "usage: %s --exports | WORKDIR OPENVPN CONFIGFILE USER PASSWORD\n", argv[0]);
    return 2;
}
