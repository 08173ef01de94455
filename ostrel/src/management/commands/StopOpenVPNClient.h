#pragma once

#include <string>

#include "api/ACommand.h"

namespace ostrel {
namespace management {
namespace commands {

// Command 1: stops the OpenVPN process and collects its end.
class StopOpenVPNClient : public api::ACommand {
public:
    StopOpenVPNClient();

    // Payload: the api::AProcessManager*. Runs on the thread of the manager's `stop`, under the
    // manager's mutex; blocks until the process is gone. Returns null.
    void* execute(void* payload) override;

private:
    std::string category;
};

}  // namespace commands
}  // namespace management
}  // namespace ostrel
