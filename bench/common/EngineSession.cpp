/*
 * Times an engine session's start-up and idle cost, driven as the daemon drives it. An
 * EngineSession subscribes to the engine's state and traffic events and feeds them into its
 * TunnelWatch, whose mutex and condition variable let the benchmark thread block until the first
 * tunnel address or the first traffic counters arrive. Only the constructor enters the client
 * namespace, so the engine's start and connect run there. engineStartSeconds and engineIdleCpu
 * each build one session, wait on its watch, and leave disconnect, stop and release to the
 * destructor.
 */
#include "EngineSession.h"

#include <stdexcept>
#include <thread>

#include "NetNamespace.h"
#include "api/ALogger.h"

using ostrel::api::AManager;
using testsupport::NetNamespace;

namespace bench {

void TunnelWatch::assigned() {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first address counts: a later TunnelIpAssigned keeps the earlier time, so the start
    // figure ends at the first assignment.
    if (!at) {
        at = Clock::now();
        changed.notify_all();
    }
}

void TunnelWatch::trafficSeen() {
    std::lock_guard<std::mutex> lock(mutex);
    traffic = true;
    changed.notify_all();
}

Clock::time_point TunnelWatch::waitAssigned(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate guards against spurious wake-ups and against an event that came before the
    // wait began; false means `limit` passed without an address.
    if (!changed.wait_for(lock, limit, [this] { return at.has_value(); })) {
        throw std::runtime_error("the engine reported no tunnel address");
    }
    return *at;
}

void TunnelWatch::waitTraffic(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, limit, [this] { return traffic; })) {
        throw std::runtime_error("the engine reported no traffic counters");
    }
}

EngineOutputToFiles::EngineOutputToFiles(const testsupport::TempDir& work)
    : output(work.file("engine-output.txt")), previous(std::cout.rdbuf(output.rdbuf())) {
    // As the daemon configures it: debug level, to a file.
    ostrel::api::ALogger::instance()->init(ostrel::api::ALogger::Debug, work.file("out/log.txt"));
}

EngineOutputToFiles::~EngineOutputToFiles() { std::cout.rdbuf(previous); }

EngineSession::EngineSession(const testsupport::OpenVpnTestNetwork& network,
                             const testsupport::TempDir& work)
    : manager(AManager::CreateDefault()) {
    manager->setCommandReceiver(nullptr);
    manager->subscribeOnStateChanges([this](ostrel::api::ENotificationTypes type, const char*) {
        if (type == ostrel::api::TunnelIpAssigned) {
            events.assigned();
        }
    });
    manager->subscribeOnTrafficStats([this](int, int) { events.trafficSeen(); });
    // The guard leaves the namespace when the constructor returns, so the calls below run inside
    // the client namespace.
    NetNamespace::Enter inClientNamespace(network.clientNamespace());
    AManager::StartArguments arguments;
    arguments.workDir = work.path();
    arguments.openVpnPath = testsupport::kOpenVpn;
    arguments.configText = network.clientConfig();
    // Taken just before start, so the figure covers the engine's start-up, connect and the
    // server's answer.
    start = Clock::now();
    manager->start(arguments);
    manager->connect(network.userName(), network.password());
}

// `events` is declared before `manager`, so it is built before the callbacks that use it and is
// still alive while the engine is disconnected, stopped and released here.
EngineSession::~EngineSession() {
    manager->disconnect();
    manager->stop();
    AManager::ReleaseDefault(manager);
}

double engineStartSeconds(const testsupport::OpenVpnTestNetwork& network,
                          const testsupport::TempDir& work) {
    EngineSession session(network, work);
    // The session's destructor runs only after both times are read, so teardown is not in the
    // figure.
    return secondsSince(session.started(), session.watch().waitAssigned(std::chrono::seconds(30)));
}

IdleCpu engineIdleCpu(const testsupport::OpenVpnTestNetwork& network,
                      const testsupport::TempDir& work, int seconds) {
    EngineSession session(network, work);
    session.watch().waitAssigned(std::chrono::seconds(30));
    session.watch().waitTraffic(std::chrono::seconds(30));
    // Past the temporary file's removal: only the steady state is measured.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // CPU time of this whole process, which holds the engine.
    return sampleIdleCpu([] { return processCpuSeconds(); }, seconds);
}

}  // namespace bench
