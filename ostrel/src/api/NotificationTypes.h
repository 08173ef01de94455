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

// The detail of CredentialsRequested names what OpenVPN asks for:
// - "" while it reconnects: the user name and password again (give them with reAuthorize);
// - during a login, a secret the engine has not got, by OpenVPN's name for it ("Private Key":
//   the configuration's private key is encrypted); the engine has told OpenVPN to end;
// - during a login, cStaticChallengeDetail followed by "1" or "0" (whether the response may be
//   shown as it is typed), ',' and the server's question: OpenVPN asks for the response to a
//   static challenge and the password given to connect did not carry one; nothing was sent, and
//   a connect with the password in OpenVPN's form "SCRV1:" + base64(password) + ":" +
//   base64(response) answers it.
inline constexpr const char* cStaticChallengeDetail = "SC:";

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
