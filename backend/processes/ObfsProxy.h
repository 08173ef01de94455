#pragma once

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "ProcessHandle.h"

// The obfs4 proxy "shapeshifter-dispatcher" that OpenVPN connects through: its checks, its start,
// the watcher that reports its end and its stop. One proxy at a time; its own mutex serialises
// start and stop and is held while it launches and kills, never while a sink runs. The
// watcher takes no lock of its own; it is interrupted and joined before the proxy is killed, so
// a stop's kill is never reported and the watcher never outlives the runner.
class ObfsProxyRunner {
public:
    // What the runner tells its owner; each may be empty. Exceptions they throw are traced and
    // dropped.
    struct Sinks {
        // The proxy's host and port, once checked and before anything starts. No lock of the
        // runner held.
        std::function<void(const std::string& host, int32_t port)> accepted;
        // Why the proxy was refused (also written to the daemon log), for the front end. No lock
        // of the runner held.
        std::function<void(const std::string& line)> refused;
        // The proxy has ended on its own; called once, on the watcher's thread.
        std::function<void()> ended;
    };

    explicit ObfsProxyRunner(Sinks sinks);
    // Stops the proxy (see stop).
    ~ObfsProxyRunner();
    ObfsProxyRunner(const ObfsProxyRunner&) = delete;
    ObfsProxyRunner& operator=(const ObfsProxyRunner&) = delete;

    // Checks the proxy's host, port and certificate, ends a proxy an earlier start left,
    // launches "shapeshifter-dispatcher" from the daemon's directory when 127.0.0.1:1443 is free,
    // waits (at most 10 s) until the proxy itself listens there, starts its watcher and writes
    // "sd.pid"; true when it runs. A port held by another process, or a proxy that ends or does
    // not listen in time, is refused: the proxy is ended and `refused` told why. Blocks for the
    // launch. Any thread.
    bool start(const std::string& host, int32_t port, const std::string& certificate);
    // Stops the watcher (joined), then kills and collects the proxy. Blocks. Any thread.
    void stop();

private:
    // stop's work; mutex held.
    void end();
    // The watcher's body: waits for the proxy's end, collects it, logs how it ended and calls
    // `ended` once. Ends at an interruption.
    void watch();
    // Logs `why` and tells `refused`; mutex not held.
    void refuse(const std::string& why);

    const Sinks sinks;
    boost::mutex mutex;
    boost::thread watcher;                // mutex
    childprocess::ProcessHandle process;  // mutex; read by the watcher while it runs
};
