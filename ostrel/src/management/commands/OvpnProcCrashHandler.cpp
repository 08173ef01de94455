/*
 * Reacts to an ended OpenVPN process by logging the detail as an error, then disconnecting from
 * the management interface and stopping OpenVPN through the manager.
 */
#include "management/commands/OvpnProcCrashHandler.h"

#include <stdexcept>
#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {
namespace commands {

OvpnProcCrashHandler::OvpnProcCrashHandler(api::AManager* manager)
    : manager(manager), category(typeid(OvpnProcCrashHandler).name()) {
    if (manager == nullptr) {
        throw std::invalid_argument("The AManager instance can not be NULL");
    }
}

void* OvpnProcCrashHandler::execute(void* payload) {
    const char* detail = static_cast<const char*>(payload);
    // Appending a null const char* to a std::string is undefined, so a null detail becomes an
    // empty text.
    std::string message =
        std::string("The OpenVPN process has exited with an error code ") + (detail ? detail : "");
    api::ALogger::instance()->error(category, message);
    manager->disconnect();
    manager->stop();
    return nullptr;
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
