#include "management/CDefaultVpnWorker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <system_error>
#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {

namespace {

std::atomic<bool> consoleOutput{true};

// The text as one line of standard output in the console mode: the line end it already has is
// not doubled.
void printLine(std::string text) {
    if (!consoleOutput) {
        return;
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.erase(text.size() - 2);
    }
    std::cout << text << std::endl;
}

}  // namespace

CDefaultVpnWorker::CDefaultVpnWorker(boost::shared_ptr<api::AServerBroker> broker,
                                     boost::shared_ptr<api::AConcurrentQueue> queue)
    : api::AVpnWorker(broker, queue),
      category(typeid(CDefaultVpnWorker).name()),
      stopRequested(false),
      wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

void CDefaultVpnWorker::setConsoleOutput(bool on) { consoleOutput = on; }

CDefaultVpnWorker::~CDefaultVpnWorker() {
    requestStop();
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        if (thread.joinable()) {
            thread.join();
        }
    }
    ::close(wakeFd);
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
    uint64_t requests;
    while (::read(wakeFd, &requests, sizeof requests) > 0) {
    }
    queue->push(std::string("bytecount 1"));
    thread = boost::thread(&CDefaultVpnWorker::loop, this);
}

void CDefaultVpnWorker::stop() {
    api::ALogger::instance()->info(category, "Stop the worker");
    requestStop();
}

void CDefaultVpnWorker::requestStop() {
    stopRequested = true;
    const uint64_t one = 1;
    // Cannot fail short of the counter's overflow, which a stop per cycle never reaches.
    (void)!::write(wakeFd, &one, sizeof one);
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
                const std::string reply = broker->processCommand(command);
                api::ALogger::instance()->debug(category, "Reply: " + reply);
                printLine(reply);
            }
        });
        if (stopRequested) {
            break;
        }
        // Until OpenVPN says something, a stop, or the next queued command's turn.
        guarded([this] { broker->waitForIncoming(500, wakeFd); });
    }
}

}  // namespace management
}  // namespace ostrel
