// Requests of the front end to the daemon. The daemon serves BackendRequest on the TCP port
// given on its command line: binary protocol, buffered transport.

namespace * fw_request

// Options of one OpenVPN start; the i32 flags are on when not 0.
struct OvpnStartArgs {
  1: string configText,
  2: i32 isKillSwitch,
  3: i32 isForceDNSSetup,
  4: i32 isObfsProxy,
  5: string obfsProxyHost,
  6: i32 obfsProxyPort,
  7: string obfsProxyCert
}

// One IPv4 route in dotted text; metric is decimal text or empty.
struct RouteInfo {
  1: string networkDestAddr,
  2: string mask,
  3: string gateway,
  4: string metric
}

service BackendRequest {
  bool start(1: i32 clientPort, 2: i64 clientPid),
  void stop(),
  bool startOpenVPN(1: OvpnStartArgs ovpnStartArgs),
  bool connectOpenVPN(1: string userName, 2: string password),
  bool disconnectOpenVPN(),
  bool stopOpenVPN(),
  bool setRoutes(1: list<RouteInfo> routes),
  bool removeRoutes(1: list<RouteInfo> routes),
  bool setDNSAddresses(1: string dnsAddresses),
  bool removeDNSAddresses(1: string dnsAddresses)
}
