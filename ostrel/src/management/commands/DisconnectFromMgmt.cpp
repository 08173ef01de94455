#include "management/commands/DisconnectFromMgmt.h"

#include <stdexcept>
#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {
namespace commands {

DisconnectFromMgmt::DisconnectFromMgmt(boost::shared_ptr<api::AServerBroker> serverBroker,
                                       boost::shared_ptr<api::AVpnWorker> vpnWorker)
    : category(typeid(DisconnectFromMgmt).name()) {
    if (!serverBroker) {
        throw std::invalid_argument("The AServerBroker instance can not be NULL");
    }
    if (!vpnWorker) {
        throw std::invalid_argument("The AVpnWorker instance can not be NULL");
    }
    broker = serverBroker;
    worker = vpnWorker;
}

void* DisconnectFromMgmt::execute(void*) {
    std::string message = "Disconnect...";
    api::ALogger::instance()->info(category, message);
    worker->stop();
    broker->disonnect();
    return nullptr;
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
