/*
 * Stores the manager's commands in a map keyed by action number and hands out non-owning pointers
 * to them.
 */
#include "management/commands/CCommandsPool.h"

#include <typeinfo>

namespace ostrel {
namespace management {

CCommandsPool::CCommandsPool() : category(typeid(CCommandsPool).name()) {}

void CCommandsPool::reset() { commands.clear(); }

void CCommandsPool::registerCommand(boost::shared_ptr<api::ACommand> command,
                                    api::CommandAction action) {
    // operator[] inserts or overwrites, so registering twice under one number keeps only the
    // second command.
    commands[action] = command;
}

api::ACommand* CCommandsPool::get(api::CommandAction action) {
    auto found = commands.find(action);
    return found == commands.end() ? nullptr : found->second.get();
}

}  // namespace management
}  // namespace ostrel
