#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>

#include "api/ACommand.h"
#include "api/ACommandReceiver.h"
#include "api/AConcurrentArray.h"
#include "api/AConcurrentQueue.h"
#include "api/AConfigFileWriter.h"
#include "api/ANotificationChannel.h"
#include "api/APortFinder.h"
#include "api/AProcessManager.h"

namespace ostrel {
namespace management {

class VpnManager;

// Assembles one engine: the only place that names the concrete component classes.
class VpnManagerBuilder {
public:
    virtual ~VpnManagerBuilder() {}

    // Runs once, inside the manager's constructor on the constructing thread: creates the
    // components, stores the shared ones in the manager and registers the commands in its pool.
    // Starts no thread and no process.
    virtual void ConstructObject(VpnManager* manager);

protected:
    // The array of OpenVPN output lines that the output parser stores into (a seam for tests).
    virtual boost::shared_ptr<api::AConcurrentArray> newOutputLineArray(size_t bound);
    // A search for a free TCP port. The manager keeps it, but its start no longer asks it: the
    // management interface is a unix socket.
    virtual boost::shared_ptr<api::APortFinder> newPortFinder();
    // The writer of the temporary configuration file used by the start command (a seam for
    // tests).
    virtual boost::shared_ptr<api::AConfigFileWriter> newConfigFileWriter();

    // The manager's component fields, for ConstructObject (and builders made for tests).
    static boost::shared_ptr<api::ANotificationChannel>& notificationChannelOf(VpnManager* manager);
    static boost::shared_ptr<api::AConcurrentQueue>& commandsQueueOf(VpnManager* manager);
    static boost::shared_ptr<api::ACommandsPool>& commandsPoolOf(VpnManager* manager);
    static boost::shared_ptr<api::ACommandReceiver>& commandReceiverOf(VpnManager* manager);
    static boost::shared_ptr<api::AProcessManager>& processManagerOf(VpnManager* manager);
    static boost::shared_ptr<api::APortFinder>& portFinderOf(VpnManager* manager);
};

}  // namespace management
}  // namespace ostrel
