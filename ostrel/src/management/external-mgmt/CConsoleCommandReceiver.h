#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <mutex>
#include <string>

#include "api/ACommandReceiver.h"

namespace ostrel {
namespace management {

// Reads management commands from standard input (file descriptor 0), one per line, onto the
// shared queue. The reading thread ends at the end of input, with the first line read after
// `stop`, or when the receiver is destroyed.
class CConsoleCommandReceiver : public api::ACommandReceiver {
public:
    // Throws std::invalid_argument for a null queue, std::system_error when no wake-up pipe can
    // be made.
    explicit CConsoleCommandReceiver(boost::shared_ptr<api::AConcurrentQueue> queue);
    // Wakes a reading thread that waits for input and joins it. Blocks only while that thread
    // finishes the line in hand.
    ~CConsoleCommandReceiver() override;

    // Any thread; returns at once. Starts a reading thread unless one still runs, which then
    // goes on reading. Takes the thread lock.
    void start() override;
    // Any thread; returns at once. A read already waiting for input goes on waiting.
    void stop() override;

private:
    void readLoop();
    // The next line of input without its "\n" (the last one may lack it); false at the end of
    // input or when the receiver is being destroyed. Reading thread only.
    bool nextLine(std::string& line);

    std::string category;
    std::atomic<bool> stopRequested;
    std::atomic<bool> idle;
    // Read from standard input and not yet taken as a line; one reading thread at a time.
    std::string pending;
    bool inputEnded;
    int wakeRead;  // readable once the receiver is being destroyed
    int wakeWrite;
    boost::thread thread;
    std::mutex threadMutex;  // guards `thread` and the start of a reading thread
};

}  // namespace management
}  // namespace ostrel
