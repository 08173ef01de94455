#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "request/BackendRequest.h"
#include "response/BackendResponse.h"

namespace testsupport {

// `line` with backslashes, newlines and carriage returns escaped, as the Python peer prints.
std::string escapedLine(const std::string& line);
// "[a, b]": each route in the records' own printed form.
std::string routesText(const std::vector<fw_request::RouteInfo>& routes);

// A route record filled field by field, its isset flags left clear.
fw_request::RouteInfo routeInfo(const std::string& dest, const std::string& mask,
                                const std::string& gateway, const std::string& metric);
// "true" or "false", as both peers show a bool result.
inline std::string shownBool(bool value) { return value ? "true" : "false"; }

// Records every call as one line, "method(arg, ...)", in the Python peer's form. Bool methods
// return false for the names in `falseFor` and true otherwise; a method named in `throwFor`
// throws std::runtime_error with the mapped text instead. Thread: any; the lines are guarded.
class RecordingRequestHandler : public fw_request::BackendRequestIf {
public:
    std::set<std::string> falseFor{"disconnectOpenVPN", "removeDNSAddresses"};
    std::map<std::string, std::string> throwFor;

    std::vector<std::string> lines() const;

    bool start(int32_t clientPort, int64_t clientPid) override;
    void stop() override;
    bool startOpenVPN(const fw_request::OvpnStartArgs& ovpnStartArgs) override;
    bool connectOpenVPN(const std::string& userName, const std::string& password) override;
    bool disconnectOpenVPN() override;
    bool stopOpenVPN() override;
    bool setRoutes(const std::vector<fw_request::RouteInfo>& routes) override;
    bool removeRoutes(const std::vector<fw_request::RouteInfo>& routes) override;
    bool setDNSAddresses(const std::string& dnsAddresses) override;
    bool removeDNSAddresses(const std::string& dnsAddresses) override;

private:
    bool record(const std::string& method, const std::string& args);

    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

// The same for the response service, whose methods return nothing.
class RecordingResponseHandler : public fw_response::BackendResponseIf {
public:
    std::map<std::string, std::string> throwFor;

    std::vector<std::string> lines() const;

    void onOvpnStarted() override;
    void onOvpnConnected() override;
    void onOvpnDisconnectedOk() override;
    void onOvpnTerminated() override;
    void onAuthenticationFailed() override;
    void onObfsCertError() override;
    void onAssignedIP(const std::string& ipAddress) override;
    void onTrafficStats(int32_t bytesIn, int32_t bytesOut) override;
    void onOvpnLogs(const std::string& message) override;
    void onOvpnRouteSet(const std::string& routeDetails) override;
    void onNoHost() override;
    void onOvpnDisconnected() override;

private:
    void record(const std::string& method, const std::string& args);

    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

}  // namespace testsupport
