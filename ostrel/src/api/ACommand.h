#pragma once

#include <boost/shared_ptr.hpp>

namespace ostrel {
namespace api {

// Command numbers; the payload each command takes is listed beside it.
enum CommandAction {
    StartOpenVPNClient = 0,        // StartArgs*
    StopOpenVPNClient = 1,         // AProcessManager*
    ConnectToMgmt = 2,             // ConnectArgs*; returns the AVpnWorker* on success
    DisconnectFromMgmt = 3,        // null
    OvpnProcCrashHandler = 4,      // const char* detail
    ConnectionFailureHandler = 5,  // const char* detail
    ReAuthorizeToMgmt = 8          // AuthenticationCredentials*
};

// A numbered operation of the manager. The payload belongs to the caller and is valid only
// during `execute`.
class ACommand {
public:
    virtual ~ACommand() {}
    virtual void* execute(void* payload) = 0;
};

// The commands by number. Filled while the manager is built and only read afterwards: no lock.
class ACommandsPool {
public:
    virtual ~ACommandsPool() {}
    virtual void reset() = 0;
    // Replaces a command registered earlier under the same number.
    virtual void registerCommand(boost::shared_ptr<ACommand> command, CommandAction action) = 0;
    // Null when nothing is registered under the number; the pool keeps ownership.
    virtual ACommand* get(CommandAction action) = 0;
};

}  // namespace api
}  // namespace ostrel
