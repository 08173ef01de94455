#pragma once

#include <atomic>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "FrontendResponder.h"
#include "api/AManager.h"
#include "request/BackendRequest.h"

// The engine, created by the first start and released only by the handler's destructor.
extern std::atomic<ostrel::api::AManager*> manager;
// Serialises start, stop, the callback connection's opening and closing and the three engine
// callbacks; taken before responder_mt, never while holding it.
extern boost::mutex mt;

// The daemon's BackendRequest service: one instance shared by every request connection.
// start and stop hold mt for their whole call; the OpenVPN control requests take no lock of
// their own (the engine's manager serialises its operations) and may run on any connection's
// thread at the same time as each other and as the engine callbacks.
class BackendRequestHandler : virtual public fw_request::BackendRequestIf {
public:
    BackendRequestHandler() = default;
    // Closes the callback connection and, when the engine exists, releases it (OpenVPN keeps
    // running). Main thread, after the server has ended.
    ~BackendRequestHandler() override;
    BackendRequestHandler(const BackendRequestHandler&) = delete;
    BackendRequestHandler& operator=(const BackendRequestHandler&) = delete;

    // Stores the front end's pid, starts a watchdog on it, configures the engine's logger,
    // creates the engine and the responder once, and opens the callback connection on a
    // detached thread after returning. Always true. Holds mt.
    bool start(int32_t clientPort, int64_t clientPid) override;
    // Closes the callback connection on a detached thread after returning. Holds mt.
    void stop() override;

    // Starts OpenVPN with the configuration; false when a refused option is present, the
    // engine does not exist yet, "veskbinary" is missing, "out" cannot be created or the
    // engine launched nothing. Blocks until OpenVPN runs.
    bool startOpenVPN(const fw_request::OvpnStartArgs& ovpnStartArgs) override;
    // Logs in on a detached thread; true at once when the engine exists. The outcome arrives
    // as callbacks.
    bool connectOpenVPN(const std::string& userName, const std::string& password) override;
    // Leaves the management interface and calls onOvpnDisconnectedOk, blocking until the
    // front end has answered it.
    bool disconnectOpenVPN() override;
    // Ends OpenVPN; blocks until it has exited.
    bool stopOpenVPN() override;
    // Route and DNS requests come with the host-network step: until then they change nothing
    // and answer false.
    bool setRoutes(const std::vector<fw_request::RouteInfo>& routes) override;
    bool removeRoutes(const std::vector<fw_request::RouteInfo>& routes) override;
    bool setDNSAddresses(const std::string& dnsAddresses) override;
    bool removeDNSAddresses(const std::string& dnsAddresses) override;

    // Engine subscribers; each holds mt for its whole body and drops every failure of a
    // front-end callback. Engine threads.
    void handleTrafficStats(int bytesIn, int bytesOut);
    void handleEvents(ostrel::api::ENotificationTypes kind, const char* detail);
    void handleOvpnLogs(std::string line);

private:
    void doConnect();
    void doDisconnect();
    // Detached thread; ends the process with _exit(0) once the front end's process is gone.
    void watchdogWorker();
    // Reacts to one event; called by handleEvents with mt held and a responder present.
    void reactTo(ostrel::api::ENotificationTypes kind, const std::string& detail);

    // These come with the host-network step.
    void doPreConnect() {}
    void doPostConnect() {}
    void doPostDisconnect() {}
    void cacheRoute(const std::string&) {}
    void stopObfsProxy() {}
    // The proxy comes with the host-network step: a start that asks for it is refused.
    bool startObfsProxy(const fw_request::OvpnStartArgs& args);

    std::atomic<FrontendResponder*> responder{nullptr};
    std::string assignedIp;
    std::atomic<int64_t> clientPid{0};
    std::string pushedDnsAddresses;
    std::string vpnGateway;
    std::vector<fw_request::RouteInfo> cachedRoutes;
    std::string originalDnsAddresses;
    std::atomic<bool> isKillSwitch{false};
    std::atomic<bool> isObfsProxy{false};
    std::atomic<bool> isForceDNSSetup{false};
};
