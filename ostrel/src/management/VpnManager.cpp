#include "management/VpnManager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "api/ALogger.h"
#include "api/CommandArgs.h"
#include "management/VpnManagerBuilder.h"

namespace ostrel {
namespace management {

// Lets deliveries of the manager's own state handler in, until the manager closes it; closing
// waits for the deliveries already inside.
class VpnManager::DeliveryGate {
public:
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
        left.wait(lock, [this] { return inside == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable left;
    bool closed = false;
    int inside = 0;
};

namespace {

const int portAttempts = 9;
const int firstPort = 20000;
const int portRange = 1000;
const auto errorPollInterval = std::chrono::milliseconds(500);

}  // namespace

VpnManager::VpnManager() : VpnManager(boost::make_shared<VpnManagerBuilder>()) {}

VpnManager::VpnManager(boost::shared_ptr<VpnManagerBuilder> managerBuilder)
    : host("127.0.0.1"),
      builder(managerBuilder),
      category(typeid(VpnManager).name()),
      processStarted(false),
      mgmtConnected(false),
      errorOccurred(false),
      disconnects(0),
      procGate(boost::make_shared<DeliveryGate>()),
      procSubscription(nullptr) {
    if (!builder) {
        throw std::invalid_argument("The VpnManagerBuilder instance can not be NULL");
    }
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

    procHandler = boost::bind(&VpnManager::handleProcNotification, this, boost::placeholders::_1,
                              boost::placeholders::_2);
    boost::shared_ptr<DeliveryGate> gate = procGate;
    boost::function<void(api::ENotificationTypes, const char*)> handler = procHandler;
    procSubscription = notificationChannel->subscribe(
        api::StateChangesCallback(
            [gate, handler](api::ENotificationTypes type, const char* detail) {
                if (!gate->enter()) {
                    return;
                }
                struct Leave {
                    DeliveryGate& gate;
                    ~Leave() { gate.leave(); }
                } leave{*gate};
                handler(type, detail);
            }),
        true);
}

VpnManager::~VpnManager() {
    notificationChannel->unsubscribe(procSubscription);
    procGate->close();
    // The worker and the console reader must not outlive the components they use.
    if (mgmtConnected) {
        try {
            disconnect();
        } catch (const std::exception& e) {
            logError(std::string("Disconnect while releasing the manager failed: ") + e.what());
        } catch (...) {
            logError("Disconnect while releasing the manager failed");
        }
    }
}

void VpnManager::logInfo(std::string message) { api::ALogger::instance()->info(category, message); }

void VpnManager::logError(std::string message) {
    api::ALogger::instance()->error(category, message);
}

void VpnManager::start(StartArguments& arguments) {
    std::unique_lock<std::mutex> lock(mutex);
    if (processStarted && processManager && processManager->running()) {
        logInfo("The OpenVPN process is already started");
        return;
    }
    const uint16_t port = getAvailablePort();
    if (port == 0) {
        // The crash handler calls disconnect and stop, which take the mutex.
        lock.unlock();
        char detail[] = "Failed to find available port to run the process";
        executeCommand(api::OvpnProcCrashHandler, detail);
        errorOccurred = true;
        return;
    }
    managementPort = port;
    errorOccurred = false;
    processStarted = true;
    logInfo("Start the OpenVPN process");
    api::StartArgs startArgs(arguments.workDir, arguments.openVpnPath, arguments.caCertName,
                             arguments.configText, arguments.isConfigRouting, managementPort,
                             static_cast<void*>(processManager.get()));
    executeCommand(api::StartOpenVPNClient, &startArgs);
}

void VpnManager::stop() {
    std::lock_guard<std::mutex> lock(mutex);
    logInfo("Stop the OpenVPN process");
    api::AProcessManager* process = processManager.get();
    executeCommand(api::StopOpenVPNClient, static_cast<void*>(process));
    processStarted = false;
}

void VpnManager::connect(std::string userName, std::string password) {
    if (mgmtConnected) {
        logInfo("Connection to the OpenVPN Management Interface already exists");
        return;
    }
    int port;
    unsigned disconnectsBefore;
    {
        std::lock_guard<std::mutex> lock(mutex);
        port = managementPort;
        disconnectsBefore = disconnects;
    }
    errorOccurred = false;
    api::ConnectArgs connectArgs(host, std::to_string(port), userName, password);
    void* worker = executeCommand(api::ConnectToMgmt, &connectArgs);
    if (worker == nullptr) {
        logError("Cannot connect to the OpenVPN Management console");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (disconnects != disconnectsBefore) {
        logInfo("A disconnect came during the login: closing the new connection");
        executeCommand(api::DisconnectFromMgmt, nullptr);
        return;
    }
    if (commandReceiver) {
        commandReceiver->start();
    }
    mgmtConnected = true;
}

void VpnManager::disconnect() {
    std::lock_guard<std::mutex> lock(mutex);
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
        logInfo(
            "Re-authentication is not possible as there's no connection to OpenVPN Management "
            "console yet");
        return;
    }
    errorOccurred = false;
    api::AuthenticationCredentials credentials(userName, password);
    executeCommand(api::ReAuthorizeToMgmt, &credentials);
}

int VpnManager::id() {
    if (processManager && processManager->running()) {
        return processManager->id();
    }
    return 0;
}

void VpnManager::pushOpenVpnCommand(std::string command) { commandsQueue->push(command); }

api::ACommandReceiver* VpnManager::getCommandReceiver() { return commandReceiver.get(); }

void VpnManager::setCommandReceiver(boost::shared_ptr<api::ACommandReceiver> receiver) {
    commandReceiver = receiver;
}

void* VpnManager::subscribeOnTrafficStats(const api::TrafficStatsCallback& callback) {
    return notificationChannel->subscribe(callback);
}

void* VpnManager::subscribeOnStateChanges(const api::StateChangesCallback& callback) {
    return notificationChannel->subscribe(callback, false);
}

boost::signals2::connection VpnManager::subscribeOnLogStreaming(
    const api::LogStreamingCallback& callback) {
    if (!processManager) {
        return boost::signals2::connection();
    }
    api::LogStreamingCallback subscriber = callback;
    return processManager->subscribeOnLogStreaming(subscriber);
}

void VpnManager::wait() {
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
                logInfo(std::string("The exit of an earlier OpenVPN run is ignored, pid ") +
                        detail);
                break;
            }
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
    api::ACommand* command = commandsPool->get(action);
    if (command == nullptr) {
        logError("Command for this action is not registered. Action value - " +
                 std::to_string(static_cast<int>(action)));
        return nullptr;
    }
    return command->execute(payload);
}

uint16_t VpnManager::getAvailablePort() const {
    namespace ip = boost::asio::ip;
    for (int attempt = 0; attempt < portAttempts; ++attempt) {
        const uint16_t candidate = static_cast<uint16_t>(std::rand() % portRange + firstPort);
        boost::asio::io_context context;
        ip::tcp::acceptor acceptor(context);
        boost::system::error_code error;
        acceptor.open(ip::tcp::v4(), error);
        if (!error) {
            acceptor.bind(ip::tcp::endpoint(ip::address_v4::any(), candidate), error);
        }
        if (!error) {
            return candidate;
        }
    }
    return 0;
}

}  // namespace management
}  // namespace ostrel
