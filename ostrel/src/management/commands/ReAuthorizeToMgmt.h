#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "api/ACommand.h"
#include "api/AServerBroker.h"

namespace ostrel {
namespace management {
namespace commands {

// Command 8: sends new credentials on the open management connection.
class ReAuthorizeToMgmt : public api::ACommand {
public:
    // Throws std::invalid_argument for a null broker.
    explicit ReAuthorizeToMgmt(boost::shared_ptr<api::AServerBroker> broker);

    // Caller's thread (the manager's reAuthorize), while the worker keeps polling. `payload` is
    // an AuthenticationCredentials*; blocks for the two replies. Returns null; a failure is
    // reported by the broker's notifications.
    void* execute(void* payload) override;

private:
    std::string category;
    boost::shared_ptr<api::AServerBroker> broker;
};

}  // namespace commands
}  // namespace management
}  // namespace ostrel
