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

// Bytes received and bytes sent by the tunnel so far.
typedef boost::function<void(int, int)> TrafficStatsCallback;
// The detail text is valid only during the call.
typedef boost::function<void(ENotificationTypes, const char*)> StateChangesCallback;
// One line of OpenVPN's output followed by "\r\n"; valid only during the call.
typedef boost::function<void(const char*)> LogStreamingCallback;

}  // namespace api
}  // namespace ostrel
