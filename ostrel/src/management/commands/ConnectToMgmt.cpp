#include "management/commands/ConnectToMgmt.h"

#include <stdexcept>
#include <typeinfo>

#include "api/ALogger.h"
#include "api/CommandArgs.h"

namespace ostrel {
namespace management {
namespace commands {

ConnectToMgmt::ConnectToMgmt(boost::shared_ptr<api::AServerBroker> serverBroker,
                             boost::shared_ptr<api::AVpnWorker> vpnWorker)
    : category(typeid(ConnectToMgmt).name()) {
    if (!serverBroker) {
        throw std::invalid_argument("The AServerBroker instance can not be NULL");
    }
    if (!vpnWorker) {
        throw std::invalid_argument("The AVpnWorker instance can not be NULL");
    }
    broker = serverBroker;
    worker = vpnWorker;
}

void* ConnectToMgmt::execute(void* payload) {
    if (payload == nullptr) {
        return nullptr;
    }
    api::ConnectArgs* args = static_cast<api::ConnectArgs*>(payload);
    std::string message = "Connection to the OpenVPN Management Interface";
    api::ALogger::instance()->info(category, message);
    if (!broker->connect(args->host, args->port)) {
        return nullptr;
    }
    if (!broker->authorize(args->userName, args->password)) {
        return nullptr;
    }
    worker->run();
    return worker.get();
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
