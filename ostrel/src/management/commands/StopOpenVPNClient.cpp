/*
 * Stops the OpenVPN process through the process manager passed as the payload and waits for it to
 * end. A null payload does nothing.
 */
#include "management/commands/StopOpenVPNClient.h"

#include <typeinfo>

#include "api/ALogger.h"
#include "api/AProcessManager.h"

namespace ostrel {
namespace management {
namespace commands {

StopOpenVPNClient::StopOpenVPNClient() : category(typeid(StopOpenVPNClient).name()) {}

void* StopOpenVPNClient::execute(void* payload) {
    api::AProcessManager* processManager = static_cast<api::AProcessManager*>(payload);
    if (processManager == nullptr) {
        return nullptr;
    }
    api::ALogger::instance()->info(
        category, "Stopping the OpenVPN process pid - " + std::to_string(processManager->id()));
    // stop is asked first and wait follows, so execute returns only once the process has ended.
    processManager->stop();
    processManager->wait();
    return nullptr;
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
