#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "api/ACommand.h"
#include "api/AConfigFileWriter.h"

namespace ostrel {
namespace management {
namespace commands {

// Command 0: writes the OpenVPN configuration to "vpn-temp.ovpn" in the work directory, makes a
// private directory "mgmt-XXXXXX" (mode 0700) there for OpenVPN's management interface, its
// unix socket "mgmt.sock" and a fresh random password in "mgmt.pw", builds OpenVPN's command
// line and has the process manager launch it. Both files are removed together, a while after
// the launch; the socket and the directory go when the payload's `managementDirectory` is
// released.
class StartOpenVPNClient : public api::ACommand {
public:
    // Writes the configuration with the real file system.
    StartOpenVPNClient();
    // Writes the configuration through `writer`. Throws std::invalid_argument for a null one.
    explicit StartOpenVPNClient(boost::shared_ptr<api::AConfigFileWriter> writer);

    // Payload: api::StartArgs*. Runs on the thread of the manager's `start`, under the manager's
    // mutex; blocks until OpenVPN runs. Sets the payload's `managementPassword`,
    // `managementSocket` and `managementDirectory`. Throws std::invalid_argument for an empty
    // workDir, a double quote in workDir, caCertName or openVpnPath, or a workDir too long for a
    // socket's path, std::runtime_error when a file cannot be written, std::system_error when
    // the directory cannot be made or no random password can be drawn, and whatever the launch
    // throws. Returns null.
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

    // The OpenVPN command line for `args`, `managementSocket` being the path of the management
    // interface's unix socket, `configPath` the written configuration and `passwordPath` the
    // management password's file. The options the configuration must not
    // override (the management interface, the script level) come after "--config": OpenVPN
    // keeps the last value given. A non-zero `socketMark` becomes OpenVPN's --mark there too.
    // With `isRemoteQueried`, OpenVPN asks on its management interface before each server it
    // tries.
    static std::string buildCommandLine(const std::string& workDir, const std::string& openVpnPath,
                                        const std::string& caCertName, bool isConfigRouting,
                                        const std::string& managementSocket,
                                        const std::string& configPath,
                                        const std::string& passwordPath, unsigned socketMark = 0,
                                        bool isRemoteQueried = false);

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
