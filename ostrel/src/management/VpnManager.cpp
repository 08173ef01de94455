/*
 * Implements the manager as a command dispatcher. executeCommand looks up each action, from
 * starting OpenVPN to handling its crash, in the commands pool and runs it with a payload. The
 * builder supplies the pool, queue, channel and port finder. One mutex orders start, stop,
 * connect, disconnect and reAuthorize. The login itself runs without that lock: the connecting
 * flag marks it, and the disconnects counter lets it notice a disconnect that came meanwhile. The
 * manager's own state handler, reached through a DeliveryGate, sets errorOccurred on process exits
 * and connection errors, and wait polls that flag.
 */
#include "management/VpnManager.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "api/ALogger.h"
#include "api/CommandArgs.h"
#include "management/CDefaultVpnWorker.h"
#include "management/VpnManagerBuilder.h"

namespace ostrel {
namespace management {

// Lets deliveries of the manager's own state handler in, until the manager closes it; closing
// waits for the deliveries already inside.
class VpnManager::DeliveryGate {
public:
    // Refused once closed, so a delivery that begins after close never reaches the manager.
    bool enter() {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            return false;
        }
        ++inside;
        return true;
    }

    void leave() {
        std::lock_guard<std::mutex> lock(mutex);
        if (--inside == 0) {
            left.notify_all();
        }
    }

    void close() {
        std::unique_lock<std::mutex> lock(mutex);
        closed = true;
        // Returns once every delivery that entered has left; with closed set, none can enter
        // afterwards.
        left.wait(lock, [this] { return inside == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable left;
    bool closed = false;
    int inside = 0;
};

namespace {

// wait checks the error flag at this interval, so it returns up to half a second after the error
// was recorded.
const auto errorPollInterval = std::chrono::milliseconds(500);

}  // namespace

VpnManager::VpnManager() : VpnManager(boost::make_shared<VpnManagerBuilder>()) {}

VpnManager::VpnManager(boost::shared_ptr<VpnManagerBuilder> managerBuilder)
    : builder(managerBuilder),
      category(typeid(VpnManager).name()),
      processStarted(false),
      mgmtConnected(false),
      connecting(false),
      errorOccurred(false),
      disconnects(0),
      procGate(boost::make_shared<DeliveryGate>()),
      procSubscription(nullptr) {
    if (!builder) {
        throw std::invalid_argument("The VpnManagerBuilder instance can not be NULL");
    }
    // ConstructObject fills in the members checked below. A missing one throws before the manager
    // subscribes to the channel, so no subscription is left behind.
    builder->ConstructObject(this);
    if (!notificationChannel) {
        throw std::invalid_argument("The ANotificationChannel instance can not be NULL");
    }
    if (!commandsQueue) {
        throw std::invalid_argument("The AConcurrentQueue instance can not be NULL");
    }
    if (!commandsPool) {
        throw std::invalid_argument("The ACommandsPool instance can not be NULL");
    }
    if (!portFinder) {
        throw std::invalid_argument("The APortFinder instance can not be NULL");
    }

    procHandler = boost::bind(&VpnManager::handleProcNotification, this, boost::placeholders::_1,
                              boost::placeholders::_2);
    // The closure holds shared copies of the gate and the bound handler. The handler is reached
    // only after entering the gate, so a late delivery stops at the closed gate instead of calling
    // into a destroyed manager.
    boost::shared_ptr<DeliveryGate> gate = procGate;
    boost::function<void(api::ENotificationTypes, const char*)> handler = procHandler;
    // Subscribed at the front (the true below), so the manager reacts to an event before host
    // subscribers see it.
    procSubscription = notificationChannel->subscribe(
        api::StateChangesCallback(
            [gate, handler](api::ENotificationTypes type, const char* detail) {
                if (!gate->enter()) {
                    return;
                }
                // Leaves the gate however the handler ends, so close is not kept waiting by a
                // handler that threw.
                struct Leave {
                    DeliveryGate& gate;
                    ~Leave() { gate.leave(); }
                } leave{*gate};
                handler(type, detail);
            }),
        true);
}

VpnManager::~VpnManager() {
    // Unsubscribe first, then close. Once close returns, no delivery is inside the handler and
    // none can enter, so the members it uses may be destroyed.
    notificationChannel->unsubscribe(procSubscription);
    procGate->close();
    // The worker and the console reader must not outlive the components they use.
    if (mgmtConnected) {
        try {
            // A failure is logged and not rethrown, because an exception leaving a destructor ends
            // the process.
            disconnect();
        } catch (const std::exception& e) {
            api::ALogger::instance()->error(
                category,
                std::string("Disconnect while releasing the manager failed: ") + e.what());
        } catch (...) {
            api::ALogger::instance()->error(category,
                                            "Disconnect while releasing the manager failed");
        }
    }
}

void VpnManager::start(StartArguments& arguments) {
    std::lock_guard<std::mutex> lock(mutex);
    // A start while the earlier process still runs does nothing. A set started flag with a dead
    // process lets a new start through.
    if (processStarted && processManager && processManager->running()) {
        api::ALogger::instance()->info(category, "The OpenVPN process is already started");
        return;
    }
    errorOccurred = false;
    processStarted = true;
    api::ALogger::instance()->info(category, "Start the OpenVPN process");
    api::StartArgs startArgs(arguments.workDir, arguments.openVpnPath, arguments.caCertName,
                             arguments.configText, arguments.isConfigRouting, 0,
                             static_cast<void*>(processManager.get()));
    startArgs.isRemoteQueried = arguments.isRemoteQueried;
    startArgs.socketMark = arguments.socketMark;
    // The earlier run has ended: its socket and directory go.
    managementDirectory.reset();
    managementSocket.clear();
    // The socket, password and directory are read back from startArgs after the command, so the
    // next connect uses this run's values.
    executeCommand(api::StartOpenVPNClient, &startArgs);
    managementPassword = startArgs.managementPassword;
    managementSocket = startArgs.managementSocket;
    managementDirectory = startArgs.managementDirectory;
}

void VpnManager::stop() {
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The connection belongs to the OpenVPN that goes now: the next session's connect must
        // find none, and a login under way gives up.
        if (mgmtConnected || connecting) {
            closeManagementConnection();
        }
        api::ALogger::instance()->info(category, "Stop the OpenVPN process");
        api::AProcessManager* process = processManager.get();
        executeCommand(api::StopOpenVPNClient, static_cast<void*>(process));
        processStarted = false;
        managementDirectory.reset();
        // A login still under way ends with its OpenVPN; its failure belongs to the stopped
        // run, so it is waited for (a while at most: the login's own steps are bounded).
        attemptEnded.wait_for(lock, std::chrono::seconds(5), [this] { return !connecting; });
    }
    // The stopped run's events have reached the subscribers when stop returns: none of them
    // comes in among a later run's.
    notificationChannel->awaitRaised();
}

void VpnManager::connect(std::string userName, std::string password) {
    // Checked before anything is sent. The failure reaches state subscribers as
    // AuthenticationFailed, as a rejected login would.
    if (!api::AManager::credentialsFit(userName, password)) {
        api::ALogger::instance()->error(category,
                                        "The user name or the password is longer than " +
                                            std::to_string(api::AManager::cMaxCredentialBytes) +
                                            " bytes, more than OpenVPN takes: nothing was sent");
        notificationChannel->notifyStateChanges(api::AuthenticationFailed, "");
        return;
    }
    std::string socketPath;
    unsigned disconnectsBefore;
    std::string interfacePassword;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // One attempt at a time: a second call leaves the running one to its outcome.
        if (mgmtConnected || connecting) {
            api::ALogger::instance()->info(
                category, mgmtConnected
                              ? "Connection to the OpenVPN Management Interface already exists"
                              : "A connection to the OpenVPN Management Interface is under way");
            return;
        }
        // The socket, password and disconnect count are copied under the lock so the login below
        // can run without it.
        connecting = true;
        socketPath = managementSocket;
        disconnectsBefore = disconnects;
        interfacePassword = managementPassword;
    }
    // Ends the attempt however the login ends; declared first, so it runs after any lock below
    // is released.
    struct AttemptEnd {
        VpnManager& manager;
        // Wakes stop, which waits up to 5 seconds for connecting to fall back to false.
        ~AttemptEnd() {
            std::lock_guard<std::mutex> lock(manager.mutex);
            manager.connecting = false;
            manager.attemptEnded.notify_all();
        }
    } attemptEnd{*this};
    errorOccurred = false;
    api::ConnectArgs connectArgs(socketPath, "", userName, password, interfacePassword);
    // Runs the whole login without the manager mutex, so stop and disconnect can proceed
    // meanwhile. Null means the connect command failed or no command is registered for it.
    void* worker = executeCommand(api::ConnectToMgmt, &connectArgs);
    if (worker == nullptr) {
        api::ALogger::instance()->error(category,
                                        "Cannot connect to the OpenVPN Management console");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Example: disconnects was 3 when the attempt began and a stop during the login raised it to
    // 4. The new connection is then closed rather than kept for the stopped run.
    if (disconnects != disconnectsBefore) {
        api::ALogger::instance()->info(
            category, "A disconnect came during the login: closing the new connection");
        executeCommand(api::DisconnectFromMgmt, nullptr);
        return;
    }
    if (commandReceiver) {
        commandReceiver->start();
    }
    // Only here does the session count as connected; every earlier return leaves mgmtConnected
    // false.
    mgmtConnected = true;
}

void VpnManager::disconnect() {
    std::lock_guard<std::mutex> lock(mutex);
    closeManagementConnection();
}

void VpnManager::closeManagementConnection() {
    // Counted first, so a login under way sees the disconnect even if the disconnect command then
    // throws.
    ++disconnects;
    if (commandReceiver) {
        commandReceiver->stop();
    }
    executeCommand(api::DisconnectFromMgmt, nullptr);
    mgmtConnected = false;
}

void VpnManager::reAuthorize(std::string userName, std::string password) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!mgmtConnected) {
        api::ALogger::instance()->info(
            category,
            "Re-authentication is not possible as there's no connection to OpenVPN Management "
            "console yet");
        return;
    }
    errorOccurred = false;
    api::AuthenticationCredentials credentials(userName, password);
    executeCommand(api::ReAuthorizeToMgmt, &credentials);
}

int VpnManager::id() {
    // 0 when there is no process manager or its process is not running.
    if (processManager && processManager->running()) {
        return processManager->id();
    }
    return 0;
}

void VpnManager::pushOpenVpnCommand(std::string command) { commandsQueue->push(command); }

api::ACommandReceiver* VpnManager::getCommandReceiver() { return commandReceiver.get(); }

void VpnManager::setCommandReceiver(boost::shared_ptr<api::ACommandReceiver> receiver) {
    // The console flag is static in the worker, so a null receiver turns printing off for every
    // worker.
    CDefaultVpnWorker::setConsoleOutput(receiver != nullptr);
    commandReceiver = receiver;
}

void VpnManager::setRemoteQueryHandler(const api::RemoteQueryCallback& handler) {
    notificationChannel->setRemoteQueryHandler(handler);
}

void* VpnManager::subscribeOnTrafficStats(const api::TrafficStatsCallback& callback) {
    return notificationChannel->subscribe(callback);
}

void* VpnManager::subscribeOnStateChanges(const api::StateChangesCallback& callback) {
    return notificationChannel->subscribe(callback, false);
}

boost::signals2::connection VpnManager::subscribeOnLogStreaming(
    const api::LogStreamingCallback& callback) {
    // Without a process manager, an empty connection is returned, which is connected to nothing.
    if (!processManager) {
        return boost::signals2::connection();
    }
    api::LogStreamingCallback subscriber = callback;
    return processManager->subscribeOnLogStreaming(subscriber);
}

void VpnManager::wait() {
    // Set by handleProcNotification on a delivery thread; start, connect and reAuthorize clear it.
    while (!errorOccurred) {
        std::this_thread::sleep_for(errorPollInterval);
    }
}

void VpnManager::handleProcNotification(api::ENotificationTypes type, const char* detail) {
    switch (type) {
        case api::OvpnProcessExited:
            // Delivered late, after a new start: that run is alive and must not be stopped.
            if (processManager && detail != nullptr &&
                std::to_string(processManager->id()) != detail) {
                api::ALogger::instance()->info(
                    category,
                    std::string("The exit of an earlier OpenVPN run is ignored, pid ") + detail);
                break;
            }
            // const_cast only to fit the void* payload parameter.
            executeCommand(api::OvpnProcCrashHandler, const_cast<char*>(detail));
            errorOccurred = true;
            break;
        case api::MgmtConnectionError:
            executeCommand(api::ConnectionFailureHandler, const_cast<char*>(detail));
            errorOccurred = true;
            break;
        default:
            break;
    }
}

void* VpnManager::executeCommand(api::CommandAction action, void* payload) {
    // No command registered for the action is logged and returns null, the same result as a
    // command that returns null.
    api::ACommand* command = commandsPool->get(action);
    if (command == nullptr) {
        api::ALogger::instance()->error(
            category, "Command for this action is not registered. Action value - " +
                          std::to_string(static_cast<int>(action)));
        return nullptr;
    }
    return command->execute(payload);
}

uint16_t VpnManager::getAvailablePort() const { return portFinder->findFreePort(); }

}  // namespace management

namespace api {

// The factory pair of the manager interface lives with the implementation it names.
AManager* AManager::CreateDefault() { return new management::VpnManager(); }

// Deletes through the AManager pointer; a null manager is a no-op.
void AManager::ReleaseDefault(AManager* manager) { delete manager; }

}  // namespace api
}  // namespace ostrel
