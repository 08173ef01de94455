#pragma once

#include <atomic>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/ACommand.h"
#include "api/ACommandReceiver.h"
#include "api/AConcurrentQueue.h"
#include "api/AManager.h"
#include "api/ANotificationChannel.h"
#include "api/APortFinder.h"
#include "api/AProcessManager.h"

namespace ostrel {
namespace management {

class VpnManagerBuilder;

// The engine's manager: turns each operation into numbered commands run on the caller's thread.
//
// Locks: `mutex` serialises start (from its "already started" check to its end), stop,
// disconnect, reAuthorize and the beginning and the end of a connect. Nothing run under it
// calls a locked operation again. The flags are atomic and may be read from any thread.
//
// OpenVPN's management interface is a unix socket in a private directory that the start
// command makes in the work directory; the manager keeps the directory until OpenVPN has been
// stopped (or the next start, or the manager's end) and then removes it.
class VpnManager : public api::AManager {
public:
    // Builds the engine with the default builder.
    VpnManager();
    // Builds the engine with the given builder, which fills the components.
    // Throws std::invalid_argument for a null builder.
    explicit VpnManager(boost::shared_ptr<VpnManagerBuilder> builder);
    // Unsubscribes the manager's own state handler and waits for its deliveries in flight,
    // closes the management connection when one is up, then releases the components.
    // Call it when no other thread uses the manager.
    ~VpnManager() override;

    VpnManager(const VpnManager&) = delete;
    VpnManager& operator=(const VpnManager&) = delete;

    // Any thread; takes the mutex. Launches OpenVPN only when no OpenVPN of this manager runs.
    // Blocks until OpenVPN runs; an exception from the launch leaves it.
    void start(StartArguments& arguments) override;
    // Any thread; takes the mutex; closes the management connection when one is up, then blocks
    // until OpenVPN has ended, its output has been delivered and, without the mutex, until every
    // event raised meanwhile is being handed to the subscribers.
    void stop() override;
    // Any thread; no lock during the login, which blocks without an overall limit; takes the
    // mutex at the beginning and at the end. A disconnect that comes during the login wins.
    // One attempt at a time: while a login runs or a connection is up, a call does nothing
    // (logged) and the running attempt goes on to its one outcome. A user name or password
    // longer than cMaxCredentialBytes is not sent: the call logs it, raises
    // AuthenticationFailed and returns.
    void connect(std::string userName, std::string password) override;
    // Any thread; takes the mutex.
    void disconnect() override;
    // Any thread; takes the mutex.
    void reAuthorize(std::string userName, std::string password) override;
    // Any thread; no lock. 0 when no OpenVPN runs.
    int id() override;
    // Any thread; no lock; the worker sends the command.
    void pushOpenVpnCommand(std::string command) override;
    // No lock: call these before connect, from the thread that created the manager.
    api::ACommandReceiver* getCommandReceiver() override;
    // The previous receiver is released, not stopped.
    void setCommandReceiver(boost::shared_ptr<api::ACommandReceiver> receiver) override;
    // Any thread; no lock. The handles are never null.
    void* subscribeOnTrafficStats(const api::TrafficStatsCallback& callback) override;
    void* subscribeOnStateChanges(const api::StateChangesCallback& callback) override;
    // Any thread; no lock. An empty connection when the engine has no process manager.
    boost::signals2::connection subscribeOnLogStreaming(
        const api::LogStreamingCallback& callback) override;
    // Any thread; no lock of the manager's (the channel keeps the handler).
    void setRemoteQueryHandler(const api::RemoteQueryCallback& handler) override;
    // Any thread; blocks, polling every 500 ms, until an error has been recorded.
    void wait() override;

    // The manager's own state subscriber, run first on every notification thread: closes the
    // management connection (and for an OpenVPN exit stops OpenVPN), then records the error.
    // The exit of a run other than the process manager's current one is ignored.
    virtual void handleProcNotification(api::ENotificationTypes type, const char* detail);

    // Runs the command registered under the number on the caller's thread; null when none is.
    void* executeCommand(api::CommandAction action, void* payload);
    // Any thread; no lock. The port finder's free TCP port; 0 when it found none. The
    // manager's start does not use it (the management interface is a unix socket).
    uint16_t getAvailablePort() const;

private:
    friend class VpnManagerBuilder;
    class DeliveryGate;

    // Stops the console receiver and closes the management connection. Under the mutex.
    void closeManagementConnection();

    boost::shared_ptr<VpnManagerBuilder> builder;
    // The private directory of the management socket of the last OpenVPN started; under the
    // mutex. Declared before the process manager, so that at the manager's end it is removed
    // after OpenVPN has been stopped.
    std::shared_ptr<void> managementDirectory;
    boost::shared_ptr<api::ACommandReceiver> commandReceiver;
    boost::shared_ptr<api::ACommandsPool> commandsPool;
    boost::shared_ptr<api::AProcessManager> processManager;
    boost::shared_ptr<api::ANotificationChannel> notificationChannel;
    boost::shared_ptr<api::AConcurrentQueue> commandsQueue;
    std::mutex mutex;
    std::string category;
    std::atomic<bool> processStarted;
    std::atomic<bool> mgmtConnected;
    // A login runs; under the mutex. attemptEnded is signalled when it ends.
    bool connecting;
    std::condition_variable attemptEnded;
    std::atomic<bool> errorOccurred;
    // Counts disconnects, so that a login can tell that one came while it ran.
    std::atomic<unsigned> disconnects;
    // The management interface's password and socket of the last OpenVPN started; under the
    // mutex.
    std::string managementPassword;
    std::string managementSocket;
    boost::function<void(api::ENotificationTypes, const char*)> procHandler;
    // Shared with the subscribed handler, which may still be called after the manager is gone.
    boost::shared_ptr<DeliveryGate> procGate;
    void* procSubscription;
    boost::shared_ptr<api::APortFinder> portFinder;
};

}  // namespace management
}  // namespace ostrel
