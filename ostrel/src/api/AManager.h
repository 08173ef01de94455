#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <cstddef>
#include <string>

#include "api/ACommandReceiver.h"
#include "api/NotificationTypes.h"

namespace ostrel {
namespace api {

// The engine's manager: every host drives the engine through this interface.
class AManager {
public:
    // Argument of `start`.
    struct StartArguments {
        std::string workDir;           // directory of the temporary configuration and the CA file
        std::string openVpnPath;       // the OpenVPN executable
        std::string configText;        // the whole OpenVPN configuration
        std::string caCertName;        // CA file name inside workDir; empty: none
        bool isConfigRouting = false;  // the caller sets routes itself
        // OpenVPN asks before each server it tries (its management interface's remote query),
        // and the remote-query handler answers (accepting when there is none).
        bool isRemoteQueried = false;
        unsigned socketMark = 0;  // the firewall mark of OpenVPN's own sockets; 0: none
    };

    // The longest user name or password, in bytes, that reaches OpenVPN 2.6 whole: its
    // management interface refuses a command argument of more than 255 bytes (and a command line
    // of more than 1023, which a quoted argument of 255 bytes never reaches). `connect` sends
    // nothing for a longer one.
    static constexpr size_t cMaxCredentialBytes = 255;
    // True when both credentials are within cMaxCredentialBytes.
    static bool credentialsFit(const std::string& userName, const std::string& password) {
        return userName.size() <= cMaxCredentialBytes && password.size() <= cMaxCredentialBytes;
    }

    virtual ~AManager() {}

    virtual void start(StartArguments& arguments) = 0;
    virtual void stop() = 0;
    virtual void connect(std::string userName, std::string password) = 0;
    virtual void disconnect() = 0;
    virtual void reAuthorize(std::string userName, std::string password) = 0;
    virtual int id() = 0;
    // Kept for hosts built against earlier versions; it has no effect: the management interface
    // is a unix socket in a private directory, and no TCP port is used.
    virtual void setManagementPort(int port) { managementPort = port; }
    virtual void pushOpenVpnCommand(std::string command) = 0;
    virtual ACommandReceiver* getCommandReceiver() = 0;
    virtual void setCommandReceiver(boost::shared_ptr<ACommandReceiver> receiver) = 0;
    virtual void* subscribeOnTrafficStats(const TrafficStatsCallback& callback) = 0;
    virtual void* subscribeOnStateChanges(const StateChangesCallback& callback) = 0;
    virtual boost::signals2::connection subscribeOnLogStreaming(
        const LogStreamingCallback& callback) = 0;
    virtual void wait() = 0;
    // Answers OpenVPN's questions about the servers it is about to try (see
    // StartArguments::isRemoteQueried) from now on; an empty handler accepts each. Any thread.
    // The handler runs on the engine's thread that reads the management connection and must
    // answer: every query is answered, with Accept when the handler throws.
    virtual void setRemoteQueryHandler(const RemoteQueryCallback&) {}

    // The caller owns the manager until it hands it to ReleaseDefault.
    static AManager* CreateDefault();
    // Null is ignored.
    static void ReleaseDefault(AManager* manager);

protected:
    int managementPort = 7776;  // set by setManagementPort, read by nothing
};

}  // namespace api
}  // namespace ostrel
