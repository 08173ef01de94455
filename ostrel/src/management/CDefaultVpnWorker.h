#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <mutex>
#include <string>

#include "api/AVpnWorker.h"

namespace ostrel {
namespace management {

// The management connection's loop: it waits on the management socket (at most 500 ms) and
// hands OpenVPN's real-time messages to the broker as soon as they arrive, and sends at most one
// queued command per cycle, printing what is left over and the replies to standard output. One
// loop thread at a time.
class CDefaultVpnWorker : public api::AVpnWorker {
public:
    // Throws std::invalid_argument naming the first null dependency.
    CDefaultVpnWorker(boost::shared_ptr<api::AServerBroker> broker,
                      boost::shared_ptr<api::AConcurrentQueue> queue);
    // Stops the loop and joins it: blocks until the running cycle has ended.
    ~CDefaultVpnWorker() override;

    // Whether OpenVPN's messages and the replies to queued commands are also printed to
    // standard output, as the console mode shows them (they are logged either way). On while
    // a console command receiver reads standard input (the manager's default); a host that
    // removes the receiver (the daemon) keeps its standard output for itself. Any thread.
    static void setConsoleOutput(bool on);

    // Any thread; blocks until the loop has ended. Takes the thread lock.
    void wait() override;
    // Thread of the connecting caller. Ends and joins a loop left from an earlier run (blocks
    // for its running cycle), queues "bytecount 1" and starts a new loop. Takes the thread lock.
    void run() override;
    // Any thread; returns at once, the loop ends after its running cycle (a cycle's wait on
    // the socket is cut short).
    void stop() override;

private:
    void loop();
    // Runs one step of a cycle; an exception thrown in it is logged, not let out.
    template <class Step>
    void guarded(Step step);
    void logCycleFailure(const char* what);
    void requestStop();

    std::string category;
    boost::thread thread;
    std::atomic<bool> stopRequested;
    std::mutex threadMutex;  // guards `thread`
    int wakeFd;              // an eventfd, readable once a stop was requested
};

}  // namespace management
}  // namespace ostrel
