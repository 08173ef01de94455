#pragma once

#include <boost/function.hpp>
#include <string>
#include <utility>

namespace ostrel {
namespace api {

// State-change kinds raised by the engine; the numbers are part of the C and JNI exports.
enum ENotificationTypes {
    OvpnProcessStarted = 0,
    OvpnProcessExited = 1,
    MgmtConnected = 2,
    MgmtConnectionError = 3,
    RouteAddExists = 4,
    RouteDeleteExists = 5,
    RouteAdded = 6,
    TunnelIpAssigned = 7,
    AuthenticationFailed = 8,
    HostResolveFailed = 9,
    DnsServersPushed = 10,
    ConnectionLost = 11,
    Reconnected = 12,
    ReconnectAuthFailed = 13,
    CredentialsRequested = 14,
    GatewayPushed = 15,
    Reconnecting = 16
};

// Bytes received and bytes sent by the tunnel so far.
typedef boost::function<void(int, int)> TrafficStatsCallback;
// The detail text is valid only during the call.
typedef boost::function<void(ENotificationTypes, const char*)> StateChangesCallback;
// One line of OpenVPN's output followed by "\r\n"; valid only during the call.
typedef boost::function<void(const char*)> LogStreamingCallback;

// A server OpenVPN is about to try, as its management interface names it before each attempt
// (">REMOTE:host,port,protocol"): the entry's host and port as the configuration gives them and
// its protocol in OpenVPN's short form ("udp", "tcp-client", "udp4", "tcp6-client", ...).
struct RemoteQuery {
    std::string host;
    std::string port;
    std::string protocol;
};

// What OpenVPN is told about the server it asked about: try the entry as it is, skip it, or try
// `host` and `port` in its place.
struct RemoteAnswer {
    enum class Action { Accept, Skip, Modify };
    Action action = Action::Accept;
    std::string host;
    std::string port;

    static RemoteAnswer accept() { return {}; }
    static RemoteAnswer skip() { return {Action::Skip, "", ""}; }
    static RemoteAnswer modify(std::string host, std::string port) {
        return {Action::Modify, std::move(host), std::move(port)};
    }
};

// Answers one query; called on the engine's thread that read it, which waits for the answer
// (OpenVPN waits for it too). The query is valid only during the call.
typedef boost::function<RemoteAnswer(const RemoteQuery&)> RemoteQueryCallback;

}  // namespace api
}  // namespace ostrel
