// Reports of the daemon to the front end. The front end serves BackendResponse on the port it
// names in BackendRequest.start; the daemon calls it on 127.0.0.1 (start answers false unless
// that address reaches the front end's listener: one on ::1 alone does not): binary protocol,
// buffered transport, every call waiting for its reply.

namespace * fw_response

service BackendResponse {
  void onOvpnStarted(),
  void onOvpnConnected(),
  void onOvpnDisconnectedOk(),
  void onOvpnTerminated(),
  void onAuthenticationFailed(),
  void onObfsCertError(),
  void onAssignedIP(1: string ipAddress),
  void onTrafficStats(1: i32 bytesIn, 2: i32 bytesOut),
  void onOvpnLogs(1: string message),
  void onOvpnRouteSet(1: string routeDetails),
  void onNoHost(),
  void onOvpnDisconnected()
}
