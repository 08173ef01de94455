/*
 * Passes new credentials to the server broker's reAuthorize, which sends them on the management
 * connection that is already open. The broker is fixed at construction and can never be null.
 */
#include "management/commands/ReAuthorizeToMgmt.h"

#include <stdexcept>
#include <typeinfo>

#include "api/ALogger.h"
#include "api/CommandArgs.h"

namespace ostrel {
namespace management {
namespace commands {

ReAuthorizeToMgmt::ReAuthorizeToMgmt(boost::shared_ptr<api::AServerBroker> serverBroker)
    : category(typeid(ReAuthorizeToMgmt).name()) {
    if (!serverBroker) {
        throw std::invalid_argument("The broker instance cannot be NULL");
    }
    broker = serverBroker;
}

void* ReAuthorizeToMgmt::execute(void* payload) {
    if (payload == nullptr) {
        return nullptr;
    }
    api::AuthenticationCredentials* credentials =
        static_cast<api::AuthenticationCredentials*>(payload);
    api::ALogger::instance()->info(
        category, "Re-authenticating to OpenVPN Management Interface with new credentials");
    // The broker's boolean result is dropped. Whether the credentials were taken reaches callers
    // only through the broker's notifications.
    broker->reAuthorize(credentials->userName, credentials->password);
    return nullptr;
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
