#pragma once

#include <boost/function.hpp>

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

}  // namespace api
}  // namespace ostrel
