#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>

#include "Measures.h"
#include "OpenVpnTestNetwork.h"
#include "Shell.h"
#include "api/AManager.h"

// The engine alone, driven as the daemon drives it, against the OpenVPN test network.
namespace bench {

// Waits for the tunnel address and the traffic counters of one engine session. Thread: the
// engine's event threads report, one other thread waits; a mutex guards both.
class TunnelWatch {
public:
    void assigned();
    void trafficSeen();
    // Blocks until the address came; throws when it did not within `limit`.
    Clock::time_point waitAssigned(std::chrono::seconds limit);
    // Blocks until counters came; throws when they did not within `limit`.
    void waitTraffic(std::chrono::seconds limit);

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::time_point> at;
    bool traffic = false;
};

// The engine's standard output and log go to files in `work`, as in the daemon, so that the
// figures stand alone; restored by the destructor. Thread: main, before any engine exists.
class EngineOutputToFiles {
public:
    explicit EngineOutputToFiles(const testsupport::TempDir& work);
    ~EngineOutputToFiles();
    EngineOutputToFiles(const EngineOutputToFiles&) = delete;
    EngineOutputToFiles& operator=(const EngineOutputToFiles&) = delete;

private:
    std::ofstream output;
    std::streambuf* previous;
};

// One engine session, as the daemon makes it (no console receiver, the events subscribed),
// started in the network's client namespace and connected; ended by the destructor.
// Thread: one caller; start and connect block as the engine's own calls do.
class EngineSession {
public:
    EngineSession(const testsupport::OpenVpnTestNetwork& network, const testsupport::TempDir& work);
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    Clock::time_point started() const { return start; }
    TunnelWatch& watch() { return events; }

private:
    TunnelWatch events;
    ostrel::api::AManager* manager;
    Clock::time_point start;
};

// Seconds from `start` to the tunnel address of one engine session.
double engineStartSeconds(const testsupport::OpenVpnTestNetwork& network,
                          const testsupport::TempDir& work);

// This process's CPU time while one engine session stays connected and idle for `seconds`,
// measured past the session's start-up (the temporary file's removal included).
IdleCpu engineIdleCpu(const testsupport::OpenVpnTestNetwork& network,
                      const testsupport::TempDir& work, int seconds);

}  // namespace bench
