#pragma once

#include <memory>
#include <string>

namespace ostrel {
namespace api {

// Payload of command 0. The constructor takes the CA name before the configuration text.
// Command 0 fills `managementPassword` with the password OpenVPN's management interface was
// started with, `managementSocket` with the path of that interface's unix socket and
// `managementDirectory` with the owner of the private directory that holds it: releasing the
// last reference removes the socket and the directory (do it once OpenVPN has ended).
// `managementPort` is not used: no TCP port is opened.
struct StartArgs {
    StartArgs(std::string workDir, std::string openVpnPath, std::string caCertName,
              std::string configText, bool isConfigRouting, int managementPort,
              void* processManager)
        : workDir(std::move(workDir)),
          openVpnPath(std::move(openVpnPath)),
          configText(std::move(configText)),
          caCertName(std::move(caCertName)),
          isConfigRouting(isConfigRouting),
          managementPort(managementPort),
          processManager(processManager) {}

    std::string workDir;
    std::string openVpnPath;
    std::string configText;
    std::string caCertName;
    bool isConfigRouting;
    int managementPort;
    void* processManager;          // the manager's AProcessManager, not owned
    bool isRemoteQueried = false;  // OpenVPN asks before each server it tries
    // The firewall mark OpenVPN gives its own sockets (its --mark); 0: none.
    unsigned socketMark = 0;
    std::string managementPassword;
    std::string managementSocket;
    std::shared_ptr<void> managementDirectory;
};

// Payload of command 2. `host` is the path of the management interface's unix socket (an
// address and `port` reach a TCP one instead); `managementPassword` is the password of
// OpenVPN's management interface (empty: OpenVPN was started without one).
struct ConnectArgs {
    ConnectArgs(std::string host, std::string port, std::string userName, std::string password,
                std::string managementPassword = std::string())
        : host(std::move(host)),
          port(std::move(port)),
          userName(std::move(userName)),
          password(std::move(password)),
          managementPassword(std::move(managementPassword)) {}

    std::string host;
    std::string port;
    std::string userName;
    std::string password;
    std::string managementPassword;
};

// Payload of command 8.
struct AuthenticationCredentials {
    AuthenticationCredentials(std::string userName, std::string password)
        : userName(std::move(userName)), password(std::move(password)) {}

    std::string userName;
    std::string password;
};

}  // namespace api
}  // namespace ostrel
