#pragma once

#include <string>

namespace ostrel {
namespace api {

// Payload of command 0. The constructor takes the CA name before the configuration text.
// Command 0 fills `managementPassword` with the password OpenVPN's management interface was
// started with.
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
    void* processManager;  // the manager's AProcessManager, not owned
    std::string managementPassword;
};

// Payload of command 2. `managementPassword` is the password of OpenVPN's management
// interface (empty: OpenVPN was started without one).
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
