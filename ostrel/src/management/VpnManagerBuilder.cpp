/*
 * Assembles one manager: it creates the notification channel, the command queue and pool, the
 * console receiver, the OpenVPN process manager with its output parser, and the management broker
 * and worker, then registers the seven commands in the pool. ConstructObject writes the manager's
 * private fields through the static accessors. The three virtual factories let a derived builder
 * replace the output-line array, the port finder and the configuration writer. Later components
 * are built from fields stored earlier, so the channel and the queue must be in place before the
 * parts that take them.
 */
#include "management/VpnManagerBuilder.h"

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "management/CDefaultVpnWorker.h"
#include "management/CNotificationChannel.h"
#include "management/VpnManager.h"
#include "management/commands/CCommandsPool.h"
#include "management/commands/ConnectToMgmt.h"
#include "management/commands/ConnectionFailureHandler.h"
#include "management/commands/DisconnectFromMgmt.h"
#include "management/commands/OvpnProcCrashHandler.h"
#include "management/commands/ReAuthorizeToMgmt.h"
#include "management/commands/StartOpenVPNClient.h"
#include "management/commands/StopOpenVPNClient.h"
#include "management/external-mgmt/CConsoleCommandReceiver.h"
#include "management/openvpn-mgmt/CMgmtServerBroker.h"
#include "management/openvpn-mgmt/OvpnLogsProcessor.h"
#include "management/openvpn-mgmt/OvpnProcessManager.h"
#include "management/openvpn-mgmt/PosixConfigFileWriter.h"
#include "management/queues/CConcurrentArray.h"
#include "management/queues/CConcurrentQueue.h"
#include "management/socketIO/BoostPortFinder.h"
#include "management/socketIO/BoostTcpSocketIO.h"

namespace ostrel {
namespace management {

namespace {

// The parser raises it to the bound it needs.
const size_t cInitialOutputLines = 100;

}  // namespace

// Order matters: the receiver, parser, process manager, broker and worker read manager fields
// stored just above. Moving a field's assignment below its first reader would give that reader the
// field's earlier value.
void VpnManagerBuilder::ConstructObject(VpnManager* manager) {
    using namespace commands;

    notificationChannelOf(manager) = boost::make_shared<CNotificationChannel>();
    commandsQueueOf(manager) = boost::make_shared<CConcurrentQueue>();
    commandsPoolOf(manager) = boost::make_shared<CCommandsPool>();
    // The receiver and the worker are given the same queue object.
    commandReceiverOf(manager) =
        boost::make_shared<CConsoleCommandReceiver>(manager->commandsQueue);

    const boost::shared_ptr<api::ANotificationChannel>& channel = manager->notificationChannel;
    // The parser, the process manager and the broker all share this one channel.
    boost::shared_ptr<api::ALogProcessor> parser =
        boost::make_shared<OvpnLogsProcessor>(channel, newOutputLineArray(cInitialOutputLines));
    processManagerOf(manager) = boost::make_shared<OvpnProcessManager>(channel, parser);

    // The broker must not keep the process manager alive: the manager releases it first.
    boost::weak_ptr<api::AProcessManager> process = manager->processManager;
    // Example: once the manager has released its process manager, lock() yields null and the
    // broker reads -1. While the process manager lives, the broker reads its current id.
    boost::function<int()> openVpnId = [process]() {
        boost::shared_ptr<api::AProcessManager> current = process.lock();
        return current ? current->id() : -1;
    };
    boost::shared_ptr<api::AServerBroker> broker = boost::make_shared<CMgmtServerBroker>(
        boost::make_shared<BoostTcpSocketIO>(), channel, openVpnId);
    // The connect and disconnect commands share this one broker and worker, so the worker started
    // by ConnectToMgmt is the one DisconnectFromMgmt stops. ReAuthorizeToMgmt gets the same
    // broker.
    boost::shared_ptr<api::AVpnWorker> worker =
        boost::make_shared<CDefaultVpnWorker>(broker, manager->commandsQueue);

    // registerCommand replaces an earlier entry under the same number, so each number keeps the
    // last command given. The two handlers get the raw manager pointer, which their constructors
    // reject when it is null.
    api::ACommandsPool& pool = *manager->commandsPool;
    pool.registerCommand(boost::make_shared<StartOpenVPNClient>(newConfigFileWriter()),
                         api::StartOpenVPNClient);
    pool.registerCommand(boost::make_shared<StopOpenVPNClient>(), api::StopOpenVPNClient);
    pool.registerCommand(boost::make_shared<ConnectToMgmt>(broker, worker), api::ConnectToMgmt);
    pool.registerCommand(boost::make_shared<DisconnectFromMgmt>(broker, worker),
                         api::DisconnectFromMgmt);
    pool.registerCommand(boost::make_shared<ReAuthorizeToMgmt>(broker), api::ReAuthorizeToMgmt);
    pool.registerCommand(boost::make_shared<ConnectionFailureHandler>(manager),
                         api::ConnectionFailureHandler);
    pool.registerCommand(boost::make_shared<OvpnProcCrashHandler>(manager),
                         api::OvpnProcCrashHandler);
    portFinderOf(manager) = newPortFinder();
}

// The bound is only the starting size, and each call returns a new array.
boost::shared_ptr<api::AConcurrentArray> VpnManagerBuilder::newOutputLineArray(size_t bound) {
    return boost::make_shared<CConcurrentArray>(bound);
}

boost::shared_ptr<api::APortFinder> VpnManagerBuilder::newPortFinder() {
    return boost::make_shared<BoostPortFinder>();
}

boost::shared_ptr<api::AConfigFileWriter> VpnManagerBuilder::newConfigFileWriter() {
    return boost::make_shared<PosixConfigFileWriter>();
}

// The accessors return references to the manager's private fields, reached through the friend
// declaration. Friendship is not inherited, so a derived builder goes through these accessors
// instead.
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

boost::shared_ptr<api::APortFinder>& VpnManagerBuilder::portFinderOf(VpnManager* manager) {
    return manager->portFinder;
}

}  // namespace management
}  // namespace ostrel
