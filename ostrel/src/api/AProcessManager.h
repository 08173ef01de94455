#pragma once

#include <boost/signals2/connection.hpp>
#include <string>

#include "api/NotificationTypes.h"

namespace ostrel {
namespace api {

// The OpenVPN child process.
class AProcessManager {
public:
    virtual ~AProcessManager() {}

    // Launches the command line; throws when the launch fails.
    virtual void start(std::string commandLine) = 0;
    virtual void wait() = 0;
    virtual bool running() = 0;
    virtual void stop() = 0;
    virtual int exitCode() = 0;
    virtual int id() = 0;
    // Subscribers are called on the output-reading thread, one call per line.
    virtual boost::signals2::connection subscribeOnLogStreaming(LogStreamingCallback& callback) = 0;
};

}  // namespace api
}  // namespace ostrel
