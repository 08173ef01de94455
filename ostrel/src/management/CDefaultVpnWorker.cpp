#include "management/CDefaultVpnWorker.h"

#include <chrono>
#include <iostream>
#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {

namespace {

// The text as one line of standard output: the line end it already has is not doubled.
void printLine(std::string text) {
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.erase(text.size() - 2);
    }
    // To the console by design: the worker's messages and replies are the console mode's output.
    std::cout << text << std::endl;
}

}  // namespace

CDefaultVpnWorker::CDefaultVpnWorker(boost::shared_ptr<api::AServerBroker> broker,
                                     boost::shared_ptr<api::AConcurrentQueue> queue)
    : api::AVpnWorker(broker, queue),
      category(typeid(CDefaultVpnWorker).name()),
      stopRequested(false) {}

CDefaultVpnWorker::~CDefaultVpnWorker() {
    requestStop();
    std::lock_guard<std::mutex> lock(threadMutex);
    if (thread.joinable()) {
        thread.join();
    }
}

void CDefaultVpnWorker::wait() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (thread.joinable()) {
        thread.join();
    }
}

void CDefaultVpnWorker::run() {
    api::ALogger::instance()->info(category, "Run the worker");
    std::lock_guard<std::mutex> lock(threadMutex);
    if (thread.joinable()) {
        requestStop();
        thread.join();
    }
    stopRequested = false;
    queue->push(std::string("bytecount 1"));
    thread = boost::thread(&CDefaultVpnWorker::loop, this);
}

void CDefaultVpnWorker::stop() {
    api::ALogger::instance()->info(category, "Stop the worker");
    requestStop();
}

void CDefaultVpnWorker::requestStop() {
    std::lock_guard<std::mutex> lock(sleepMutex);
    stopRequested = true;
    sleepEnded.notify_all();
}

template <class Step>
void CDefaultVpnWorker::guarded(Step step) {
    try {
        step();
    } catch (const std::exception& e) {
        logCycleFailure(e.what());
    } catch (...) {
        logCycleFailure("unknown exception");
    }
}

void CDefaultVpnWorker::logCycleFailure(const char* what) {
    try {
        api::ALogger::instance()->error(category, std::string("The worker cycle failed: ") + what);
    } catch (...) {
    }
}

void CDefaultVpnWorker::loop() {
    while (!stopRequested) {
        // Nothing that fails in a cycle may end the thread: an exception leaving it would end
        // the host process. A failed poll does not keep the queued command back.
        guarded([this] {
            std::string text = broker->handleIncomingMessages();
            if (!text.empty()) {
                api::ALogger::instance()->info(category, text);
                printLine(text);
            }
        });
        guarded([this] {
            const std::string command = queue->pop();
            if (!command.empty()) {
                printLine(broker->processCommand(command));
            }
        });
        std::unique_lock<std::mutex> lock(sleepMutex);
        sleepEnded.wait_for(lock, std::chrono::milliseconds(500),
                            [this] { return stopRequested.load(); });
    }
}

}  // namespace management
}  // namespace ostrel
