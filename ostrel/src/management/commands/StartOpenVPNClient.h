#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "api/ACommand.h"
#include "api/AConfigFileWriter.h"

namespace ostrel {
namespace management {
namespace commands {

// Command 0: writes the OpenVPN configuration to "vpn-temp.ovpn" in the work directory and a
// fresh random password for OpenVPN's management interface to "vpn-temp-mgmt.pw" beside it,
// builds OpenVPN's command line and has the process manager launch it. Both files are removed
// together, a while after the launch.
class StartOpenVPNClient : public api::ACommand {
public:
    // Writes the configuration with the real file system.
    StartOpenVPNClient();
    // Writes the configuration through `writer`. Throws std::invalid_argument for a null one.
    explicit StartOpenVPNClient(boost::shared_ptr<api::AConfigFileWriter> writer);

    // Payload: api::StartArgs*. Runs on the thread of the manager's `start`, under the manager's
    // mutex; blocks until OpenVPN runs. Sets the payload's `managementPassword`. Throws
    // std::invalid_argument for a double quote in workDir, caCertName or openVpnPath,
    // std::runtime_error when a file cannot be written, std::system_error when no random
    // password can be drawn, and whatever the launch throws. Returns null.
    void* execute(void* payload) override;

    // Writes `configText` through the writer to "vpn-temp.ovpn" in `workDir` and returns the
    // path; `written` is the file for `deleteTempFile`. Caller's thread. Throws
    // std::runtime_error, after logging it, when the file cannot be written.
    std::string writeConfigFile(std::string workDir, std::string configText,
                                boost::shared_ptr<api::AConfigFileWriter::WrittenFile>& written);

    // Sleeps `delayMs`, then removes `written` (the file at `path`) unless a later start
    // replaced it. Runs on a detached thread of its own; touches nothing but that file and the
    // log, and never throws.
    static void deleteTempFile(std::string path, int delayMs,
                               boost::shared_ptr<api::AConfigFileWriter::WrittenFile> written);

    // The OpenVPN command line for `args`, `configPath` being the written configuration and
    // `passwordPath` the management password's file. The options the configuration must not
    // override (the management interface, the script level) come after "--config": OpenVPN
    // keeps the last value given.
    static std::string buildCommandLine(const std::string& workDir, const std::string& openVpnPath,
                                        const std::string& caCertName, bool isConfigRouting,
                                        int managementPort, const std::string& configPath,
                                        const std::string& passwordPath);

    // A password of 192 bits from the kernel's random source, as 48 hexadecimal digits. Throws
    // std::system_error when the source fails.
    static std::string newManagementPassword();

private:
    std::string category;
    boost::shared_ptr<api::AConfigFileWriter> writer;
};

}  // namespace commands
}  // namespace management
}  // namespace ostrel
