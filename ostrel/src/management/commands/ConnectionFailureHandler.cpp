/*
 * Reacts to a lost management connection by logging the error text and asking the manager to
 * disconnect, leaving OpenVPN itself running.
 */
#include "management/commands/ConnectionFailureHandler.h"

#include <stdexcept>
#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {
namespace commands {

ConnectionFailureHandler::ConnectionFailureHandler(api::AManager* manager)
    : manager(manager), category(typeid(ConnectionFailureHandler).name()) {
    if (manager == nullptr) {
        throw std::invalid_argument("The AManager instance can not be NULL");
    }
}

void* ConnectionFailureHandler::execute(void* payload) {
    const char* detail = static_cast<const char*>(payload);
    api::ALogger::instance()->info(
        category, std::string("The OpenVPN Management connection was lost with an error code ") +
                      (detail ? detail : ""));
    manager->disconnect();
    return nullptr;
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
