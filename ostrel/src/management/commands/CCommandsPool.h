#pragma once

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>

#include "api/ACommand.h"

namespace ostrel {
namespace management {

// The manager's commands by number. Filled while the manager is being built and only read
// afterwards, so it takes no lock: every operation runs on the caller's thread.
class CCommandsPool : public api::ACommandsPool {
public:
    CCommandsPool();

    // Empties the pool.
    void reset() override;
    // Replaces (and releases) a command stored earlier under the same number.
    void registerCommand(boost::shared_ptr<api::ACommand> command,
                         api::CommandAction action) override;
    // Null when nothing is stored under the number; the pool keeps ownership.
    api::ACommand* get(api::CommandAction action) override;

private:
    std::string category;
    std::map<api::CommandAction, boost::shared_ptr<api::ACommand>> commands;
};

}  // namespace management
}  // namespace ostrel
