#pragma once

#include <string>

#include "api/ACommand.h"
#include "api/AManager.h"

namespace ostrel {
namespace management {
namespace commands {

// Command 5: the manager's reaction to a failed management connection: disconnects and leaves
// OpenVPN running.
class ConnectionFailureHandler : public api::ACommand {
public:
    // Throws std::invalid_argument for a null manager. The manager owns this command and
    // outlives it.
    explicit ConnectionFailureHandler(api::AManager* manager);

    // Payload: the error text (const char*). Runs on a notification thread; must never run while
    // the calling thread holds the manager's mutex, since it calls `disconnect`. Returns null.
    void* execute(void* payload) override;

private:
    api::AManager* manager;
    std::string category;
};

}  // namespace commands
}  // namespace management
}  // namespace ostrel
