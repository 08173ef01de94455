#include "management/VpnManagerBuilder.h"

#include <boost/make_shared.hpp>

#include "management/CNotificationChannel.h"
#include "management/VpnManager.h"
#include "management/commands/CCommandsPool.h"
#include "management/queues/CConcurrentQueue.h"

namespace ostrel {
namespace management {

void VpnManagerBuilder::ConstructObject(VpnManager* manager) {
    notificationChannelOf(manager) = boost::make_shared<CNotificationChannel>();
    commandsQueueOf(manager) = boost::make_shared<CConcurrentQueue>();
    commandsPoolOf(manager) = boost::make_shared<CCommandsPool>();

    // TODO(integration): create and wire the remaining components, in this order:
    //   receiver  = CConsoleCommandReceiver(queue)                      -> commandReceiverOf
    //   array     = CConcurrentArray(100); parser = OvpnLogsProcessor(channel, array)
    //   process   = OvpnProcessManager(channel, parser)                 -> processManagerOf
    //   socket    = BoostTcpSocketIO(); broker = CMgmtServerBroker(socket, channel)
    //   worker    = CDefaultVpnWorker(broker, queue)
    //   register: 0 StartOpenVPNClient, 1 StopOpenVPNClient, 2 ConnectToMgmt(broker, worker),
    //             3 DisconnectFromMgmt(broker, worker), 8 ReAuthorizeToMgmt(broker),
    //             5 ConnectionFailureHandler(manager), 4 OvpnProcCrashHandler(manager)
}

boost::shared_ptr<api::ANotificationChannel>& VpnManagerBuilder::notificationChannelOf(
    VpnManager* manager) {
    return manager->notificationChannel;
}

boost::shared_ptr<api::AConcurrentQueue>& VpnManagerBuilder::commandsQueueOf(VpnManager* manager) {
    return manager->commandsQueue;
}

boost::shared_ptr<api::ACommandsPool>& VpnManagerBuilder::commandsPoolOf(VpnManager* manager) {
    return manager->commandsPool;
}

boost::shared_ptr<api::ACommandReceiver>& VpnManagerBuilder::commandReceiverOf(
    VpnManager* manager) {
    return manager->commandReceiver;
}

boost::shared_ptr<api::AProcessManager>& VpnManagerBuilder::processManagerOf(VpnManager* manager) {
    return manager->processManager;
}

}  // namespace management
}  // namespace ostrel
