#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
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
    };

    virtual ~AManager() {}

    virtual void start(StartArguments& arguments) = 0;
    virtual void stop() = 0;
    virtual void connect(std::string userName, std::string password) = 0;
    virtual void disconnect() = 0;
    virtual void reAuthorize(std::string userName, std::string password) = 0;
    virtual int id() = 0;
    virtual void setManagementPort(int port) { managementPort = port; }
    virtual void pushOpenVpnCommand(std::string command) = 0;
    virtual ACommandReceiver* getCommandReceiver() = 0;
    virtual void setCommandReceiver(boost::shared_ptr<ACommandReceiver> receiver) = 0;
    virtual void* subscribeOnTrafficStats(const TrafficStatsCallback& callback) = 0;
    virtual void* subscribeOnStateChanges(const StateChangesCallback& callback) = 0;
    virtual boost::signals2::connection subscribeOnLogStreaming(
        const LogStreamingCallback& callback) = 0;
    virtual void wait() = 0;

    // The caller owns the manager until it hands it to ReleaseDefault.
    static AManager* CreateDefault();
    // Null is ignored.
    static void ReleaseDefault(AManager* manager);

protected:
    int managementPort = 7776;
};

}  // namespace api
}  // namespace ostrel
