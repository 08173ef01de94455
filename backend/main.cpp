// The daemon: serves BackendRequest on the loopback address at the port given as its one
// argument (on the listening socket a service manager hands over, when it does), after ending
// what an earlier run left behind. One per host.
#include <thrift/Thrift.h>
#include <thrift/server/TThreadedServer.h>

#include <climits>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "HostLock.h"
#include "Shutdown.h"
#include "base/Utilities.h"
#include "host/HostNetwork.h"
#include "host/HostRestore.h"
#include "processes/ProcessManager.h"
#include "processes/ProcessSetup.h"
#include "requests/BackendRequestHandler.h"
#include "requests/RequestServer.h"
#include "requests/SessionOwner.h"

using apache::thrift::TException;
using apache::thrift::server::TThreadedServer;

namespace {

// The port as a decimal conversion reads it; false when it leaves the signed 32-bit range.
bool parsePort(const char* text, int32_t& port) {
    long long value = 0;
    if (!readDecimal(text, value) || value > INT32_MAX || value < INT32_MIN) {
        return false;
    }
    port = static_cast<int32_t>(value);
    return true;
}

// Leaves the signals without the handler when it goes out of scope.
struct TerminationHandlerRelease {
    TerminationHandlerRelease() = default;
    TerminationHandlerRelease(const TerminationHandlerRelease&) = delete;
    TerminationHandlerRelease& operator=(const TerminationHandlerRelease&) = delete;
    ~TerminationHandlerRelease() { releaseTerminationHandler(); }
};

// Stops following the session's front end when it goes out of scope.
struct WatchRelease {
    explicit WatchRelease(SessionOwner& owner) : owner(owner) {}
    WatchRelease(const WatchRelease&) = delete;
    WatchRelease& operator=(const WatchRelease&) = delete;
    ~WatchRelease() { owner.stopWatching(); }
    SessionOwner& owner;
};

// The library's own diagnostics go where the daemon's go, not to the front end's terminal.
void traceLibraryOutput(const char* text) { traceDebug(text); }

}  // namespace

int main(int argc, char** argv) {
    // First: no program the daemon starts sees the service manager's variables.
    const InheritedListener inherited = takeInheritedListener();
    apache::thrift::GlobalOutput.setOutputFunction(traceLibraryOutput);
    if (argc != 2) {
        return 1;
    }
    int32_t port = 0;
    if (!parsePort(argv[1], port)) {
        return 1;
    }
    // Before anything touches the host or the files: a second daemon changes nothing.
    std::string locked;
    if (!takeHostLock(locked)) {
        std::cerr << "quillon: " << locked << "; exiting without changing anything" << std::endl;
        return 1;
    }
    prepareDaemonProcess();
    // Taken by a thread of their own, so that the daemon puts the host back before it ends.
    blockTerminationSignals();
    try {
        ProcessManager::clearPending();
        // With OpenVPN and the proxy gone nothing changes the host behind the replay's back.
        HostRestore::replayLeftover(getWorkDirName(), kernelRouteTable(), librarySettings());
        removeTemporaryFiles();
        // A daemon that cannot serve says so and fails, so that whoever started it knows.
        std::string problem;
        const int listener = requestListener(port, inherited, problem);
        if (listener < 0) {
            writeLog("Not serving: " + problem);
            std::cerr << "quillon: " << problem << "; exiting" << std::endl;
            return 1;
        }
        std::shared_ptr<TThreadedServer> server;
        auto handler = std::make_shared<BackendRequestHandler>();
        // Goes first: the signals leave the handler before it can go, also when serving failed.
        const TerminationHandlerRelease release;
        takeTerminationSignals(
            [target = handler.get()](const std::string& why) { target->shutDown(why); });
        // Its front end gone, the session ends, and the daemon with it.
        BackendRequestHandler* const ending = handler.get();
        auto owner = std::make_shared<SessionOwner>(
            [ending] { ending->shutDown("the front end's process is gone"); });
        // Also before the handler can go.
        const WatchRelease watching(*owner);
        server = makeRequestServer(listener, handler, owner);
        handler.reset();  // the server owns it
        std::cout << "Starting the server..." << std::endl;
        server->serve();
        std::cout << "Done." << std::endl;
    } catch (const TException& e) {
        traceDebug(std::string("Server exited with error : ") + e.what());
    }
    return 0;
}
