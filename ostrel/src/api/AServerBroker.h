#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "api/ANotificationChannel.h"
#include "api/ASocketIOHandler.h"

namespace ostrel {
namespace api {

// The management-interface client.
class AServerBroker {
public:
    // Throws std::invalid_argument naming the first null dependency.
    AServerBroker(boost::shared_ptr<ASocketIOHandler> socketIO,
                  boost::shared_ptr<ANotificationChannel> channel);
    virtual ~AServerBroker();

    virtual void disonnect() = 0;
    // `managementPassword`: the password OpenVPN's management interface was started with, sent
    // by the login when OpenVPN asks for it; empty when there is none.
    virtual bool connect(std::string host, std::string port, std::string managementPassword) = 0;
    virtual bool authorize(std::string userName, std::string password) = 0;
    virtual bool reAuthorize(std::string userName, std::string password) = 0;
    virtual bool checkConnection() = 0;
    virtual std::string handleIncomingMessages() = 0;
    virtual std::string processCommand(std::string command) = 0;
    // Blocks until something waits to be handled by `handleIncomingMessages`, `wakeFd` (a
    // descriptor, -1 for none) becomes readable, or `timeoutMs` passed; true when something
    // waits. This default knows no socket: it waits for `wakeFd` or the time only.
    virtual bool waitForIncoming(int timeoutMs, int wakeFd);

protected:
    boost::shared_ptr<ASocketIOHandler> socketIO;
    boost::shared_ptr<ANotificationChannel> channel;
};

}  // namespace api
}  // namespace ostrel
