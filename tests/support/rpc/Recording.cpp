/*
 * Recording handlers for both Thrift services, plus the text helpers they share. Each handler
 * method formats its arguments into one line; recordCall appends the line under the handler's
 * mutex, then throws if the method is named in throwFor. After that, the request handler's bool
 * result comes from falseFor. lines hands out a copy, so a test can read while server threads
 * still append.
 */
#include "Recording.h"

#include <sstream>
#include <stdexcept>

namespace testsupport {

// One pass over the input, so the backslashes added by an escape are not escaped again: a line
// break becomes a backslash and n, and a single backslash becomes two.
std::string escapedLine(const std::string& line) {
    std::string out;
    for (char c : line) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::string routesText(const std::vector<fw_request::RouteInfo>& routes) {
    std::ostringstream out;
    out << "[";
    // The separator goes before every route but the first, and no routes give "[]".
    for (size_t i = 0; i < routes.size(); ++i) {
        out << (i ? ", " : "") << routes[i];
    }
    out << "]";
    return out.str();
}

fw_request::RouteInfo routeInfo(const std::string& dest, const std::string& mask,
                                const std::string& gateway, const std::string& metric) {
    fw_request::RouteInfo r;
    r.networkDestAddr = dest;
    r.mask = mask;
    r.gateway = gateway;
    r.metric = metric;
    return r;
}

namespace {

template <typename Record>
std::string printed(const Record& record) {
    std::ostringstream out;
    // Uses the generated types' stream output, so records show in their own printed form.
    out << record;
    return out.str();
}

// Appends the call's line, then throws when the test asked this method to fail.
void recordCall(std::mutex& mutex, std::vector<std::string>& recorded,
                const std::map<std::string, std::string>& throwFor, const std::string& method,
                const std::string& args) {
    {
        // The lock covers only the append, so it is released before the throw below, and the call
        // is recorded even when it then throws.
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(escapedLine(method + "(" + args + ")"));
    }
    const auto failure = throwFor.find(method);
    if (failure != throwFor.end()) {
        throw std::runtime_error(failure->second);
    }
}

}  // namespace

std::vector<std::string> RecordingRequestHandler::lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

bool RecordingRequestHandler::record(const std::string& method, const std::string& args) {
    recordCall(mutex, recorded, throwFor, method, args);
    // throwFor is checked first, so a method named in both throws rather than returning false.
    return falseFor.count(method) == 0;
}

bool RecordingRequestHandler::start(int32_t clientPort, int64_t clientPid) {
    return record("start", std::to_string(clientPort) + ", " + std::to_string(clientPid));
}
// The result is dropped because stop returns nothing.
void RecordingRequestHandler::stop() { record("stop", ""); }
bool RecordingRequestHandler::startOpenVPN(const fw_request::OvpnStartArgs& ovpnStartArgs) {
    return record("startOpenVPN", printed(ovpnStartArgs));
}
bool RecordingRequestHandler::connectOpenVPN(const std::string& userName,
                                             const std::string& password) {
    return record("connectOpenVPN", userName + ", " + password);
}
bool RecordingRequestHandler::disconnectOpenVPN() { return record("disconnectOpenVPN", ""); }
bool RecordingRequestHandler::stopOpenVPN() { return record("stopOpenVPN", ""); }
bool RecordingRequestHandler::setRoutes(const std::vector<fw_request::RouteInfo>& routes) {
    return record("setRoutes", routesText(routes));
}
bool RecordingRequestHandler::removeRoutes(const std::vector<fw_request::RouteInfo>& routes) {
    return record("removeRoutes", routesText(routes));
}
bool RecordingRequestHandler::setDNSAddresses(const std::string& dnsAddresses) {
    return record("setDNSAddresses", dnsAddresses);
}
bool RecordingRequestHandler::removeDNSAddresses(const std::string& dnsAddresses) {
    return record("removeDNSAddresses", dnsAddresses);
}

std::vector<std::string> RecordingResponseHandler::lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

void RecordingResponseHandler::record(const std::string& method, const std::string& args) {
    recordCall(mutex, recorded, throwFor, method, args);
}

void RecordingResponseHandler::onOvpnStarted() { record("onOvpnStarted", ""); }
void RecordingResponseHandler::onOvpnConnected() { record("onOvpnConnected", ""); }
void RecordingResponseHandler::onOvpnDisconnectedOk() { record("onOvpnDisconnectedOk", ""); }
void RecordingResponseHandler::onOvpnTerminated() { record("onOvpnTerminated", ""); }
void RecordingResponseHandler::onAuthenticationFailed() { record("onAuthenticationFailed", ""); }
void RecordingResponseHandler::onObfsCertError() { record("onObfsCertError", ""); }
void RecordingResponseHandler::onAssignedIP(const std::string& ipAddress) {
    record("onAssignedIP", ipAddress);
}
void RecordingResponseHandler::onTrafficStats(int32_t bytesIn, int32_t bytesOut) {
    // Counters 10 in and 20 out give "onTrafficStats(10, 20)".
    record("onTrafficStats", std::to_string(bytesIn) + ", " + std::to_string(bytesOut));
}
void RecordingResponseHandler::onOvpnLogs(const std::string& message) {
    record("onOvpnLogs", message);
}
void RecordingResponseHandler::onOvpnRouteSet(const std::string& routeDetails) {
    record("onOvpnRouteSet", routeDetails);
}
void RecordingResponseHandler::onNoHost() { record("onNoHost", ""); }
void RecordingResponseHandler::onOvpnDisconnected() { record("onOvpnDisconnected", ""); }

}  // namespace testsupport
