#include "management/external-mgmt/CConsoleCommandReceiver.h"

#include <iostream>
#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {

CConsoleCommandReceiver::CConsoleCommandReceiver(boost::shared_ptr<api::AConcurrentQueue> queue)
    : api::ACommandReceiver(queue),
      category(typeid(CConsoleCommandReceiver).name()),
      state(new State()) {
    state->category = category;
    state->queue = this->queue;
}

CConsoleCommandReceiver::~CConsoleCommandReceiver() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (thread.joinable()) {
        thread.detach();
    }
}

void CConsoleCommandReceiver::start() {
    std::string message = "Start receiving commands";
    api::ALogger::instance()->info(category, message);
    std::lock_guard<std::mutex> lock(threadMutex);
    state->stopRequested = false;
    if (!state->idle) {
        return;
    }
    state->idle = false;
    if (thread.joinable()) {
        thread.join();  // an ended reader: nothing to wait for
    }
    thread = boost::thread(&CConsoleCommandReceiver::readLoop, state);
}

void CConsoleCommandReceiver::stop() { state->stopRequested = true; }

void CConsoleCommandReceiver::readLoop(boost::shared_ptr<State> state) {
    std::string line;
    while (!state->stopRequested && std::getline(std::cin, line)) {
        std::string message = "Received console command: " + line;
        api::ALogger::instance()->info(state->category, message);
        if (!line.empty()) {
            message = "Pushing the command to the queue: " + line;
            api::ALogger::instance()->debug(state->category, message);
            state->queue->push(line);
        }
    }
    state->idle = true;
}

}  // namespace management
}  // namespace ostrel
