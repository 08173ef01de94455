#pragma once

#include <string>

#include "api/ACommand.h"
#include "api/AManager.h"

namespace ostrel {
namespace management {
namespace commands {

// Command 4: the manager's reaction to an ended OpenVPN process (or to no free port at start):
// disconnects from the management interface and stops OpenVPN.
class OvpnProcCrashHandler : public api::ACommand {
public:
    // Throws std::invalid_argument for a null manager. The manager owns this command and
    // outlives it.
    explicit OvpnProcCrashHandler(api::AManager* manager);

    // Payload: the detail text (const char*). Runs on a notification thread, or on the thread of
    // the manager's `start` before it takes its mutex; must never run while the calling thread
    // holds the manager's mutex, since it calls `disconnect` and `stop`. Returns null.
    void* execute(void* payload) override;

private:
    api::AManager* manager;
    std::string category;
};

}  // namespace commands
}  // namespace management
}  // namespace ostrel
