#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <condition_variable>
#include <mutex>
#include <string>

#include "api/AVpnWorker.h"

namespace ostrel {
namespace management {

// The management connection's polling loop: every 500 ms it hands OpenVPN's real-time
// messages to the broker and sends at most one queued command, printing what is left over and
// the replies to standard output. One loop thread at a time.
class CDefaultVpnWorker : public api::AVpnWorker {
public:
    // Throws std::invalid_argument naming the first null dependency.
    CDefaultVpnWorker(boost::shared_ptr<api::AServerBroker> broker,
                      boost::shared_ptr<api::AConcurrentQueue> queue);
    // Stops the loop and joins it: blocks until the running cycle has ended.
    ~CDefaultVpnWorker() override;

    // Any thread; blocks until the loop has ended. Takes the thread lock.
    void wait() override;
    // Thread of the connecting caller. Ends and joins a loop left from an earlier run (blocks
    // for its running cycle), queues "bytecount 1" and starts a new loop. Takes the thread lock.
    void run() override;
    // Any thread; returns at once, the loop ends after its running cycle (a cycle's closing
    // pause is cut short). Takes the pause lock briefly.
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
    std::mutex sleepMutex;   // with `sleepEnded`: the pause between cycles
    std::condition_variable sleepEnded;
};

}  // namespace management
}  // namespace ostrel
