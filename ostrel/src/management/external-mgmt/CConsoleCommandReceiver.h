#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <mutex>
#include <string>

#include "api/ACommandReceiver.h"

namespace ostrel {
namespace management {

// Reads management commands from standard input, one per line, onto the shared queue. The
// reading thread ends at the end of input, or with the first line read after `stop`.
class CConsoleCommandReceiver : public api::ACommandReceiver {
public:
    // Throws std::invalid_argument for a null queue.
    explicit CConsoleCommandReceiver(boost::shared_ptr<api::AConcurrentQueue> queue);
    // Detaches a reading thread that still waits for input; the thread keeps what it uses.
    ~CConsoleCommandReceiver() override;

    // Any thread; returns at once. Starts a reading thread unless one still runs, which then
    // goes on reading. Takes the thread lock.
    void start() override;
    // Any thread; returns at once. A read already waiting for input goes on waiting.
    void stop() override;

private:
    // What the reading thread uses; it holds its own reference, so it may outlive the receiver.
    struct State {
        std::string category;
        boost::shared_ptr<api::AConcurrentQueue> queue;
        std::atomic<bool> stopRequested{false};
        std::atomic<bool> idle{true};
    };

    static void readLoop(boost::shared_ptr<State> state);

    std::string category;
    boost::shared_ptr<State> state;
    boost::thread thread;
    std::mutex threadMutex;  // guards `thread` and the start of a reading thread
};

}  // namespace management
}  // namespace ostrel
