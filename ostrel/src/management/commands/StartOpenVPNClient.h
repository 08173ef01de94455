#pragma once

#include <sys/types.h>

#include <string>

#include "api/ACommand.h"

namespace ostrel {
namespace management {
namespace commands {

// Command 0: writes the OpenVPN configuration to "vpn-temp.ovpn" in the work directory,
// builds OpenVPN's command line and has the process manager launch it.
class StartOpenVPNClient : public api::ACommand {
public:
    // Identifies the file one start wrote, so that its delayed remover leaves a newer one alone.
    // `handle` keeps the file's inode from being reused by a newer file while the remover
    // waits; the remover closes it.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        int handle = -1;
    };

    StartOpenVPNClient();

    // Payload: api::StartArgs*. Runs on the thread of the manager's `start`, under the manager's
    // mutex; blocks until OpenVPN runs. Throws std::invalid_argument for a double quote in
    // workDir, caCertName or openVpnPath, std::runtime_error when the configuration file cannot
    // be written, and whatever the launch throws. Returns null.
    void* execute(void* payload) override;

    // Writes `configText` byte for byte to a fresh file of mode 0600 (a stale one is removed
    // first) and returns its path; `identity` tells which file was written, and its handle
    // stays open for `deleteTempFile`. Caller's thread. Throws std::runtime_error when the file
    // cannot be written.
    std::string writeConfigFile(std::string workDir, std::string configText,
                                FileIdentity& identity);

    // Sleeps `delayMs`, then removes `path` if it is still the file `identity` names, and closes
    // the identity's handle. Runs on a detached thread of its own; touches nothing but the file
    // system and the log.
    static void deleteTempFile(std::string path, int delayMs, FileIdentity identity);

    // The OpenVPN command line for `args`, `configPath` being the written configuration.
    static std::string buildCommandLine(const std::string& workDir, const std::string& openVpnPath,
                                        const std::string& caCertName, bool isConfigRouting,
                                        int managementPort, const std::string& configPath);

private:
    std::string category;
};

}  // namespace commands
}  // namespace management
}  // namespace ostrel
