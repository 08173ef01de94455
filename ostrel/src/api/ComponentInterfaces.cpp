// Constructors of the abstract components that check their dependencies.
#include <poll.h>

#include <stdexcept>

#include "api/ACommandReceiver.h"
#include "api/AServerBroker.h"
#include "api/ASocketIOHandler.h"
#include "api/AVpnWorker.h"

namespace ostrel {
namespace api {

// Checks run in parameter order, so when both are null the message names ASocketIOHandler. The
// members are assigned only after both checks pass, so a throw leaves nothing held.
AServerBroker::AServerBroker(boost::shared_ptr<ASocketIOHandler> socketIOHandler,
                             boost::shared_ptr<ANotificationChannel> notificationChannel) {
    if (!socketIOHandler) {
        throw std::invalid_argument("The ASocketIOHandler instance can not be NULL");
    }
    if (!notificationChannel) {
        throw std::invalid_argument("The ANotificationChannel instance can not be NULL");
    }
    socketIO = socketIOHandler;
    channel = notificationChannel;
}

namespace {

// Waits for `fd` (none when negative) to become readable, at most `timeoutMs`.
void waitForDescriptor(int fd, int timeoutMs) {
    // poll skips an entry with a negative descriptor, so with wakeFd -1 the call just sleeps for
    // timeoutMs, or forever when timeoutMs is negative. The poll result is discarded.
    pollfd wake{fd, POLLIN, 0};
    ::poll(&wake, 1, timeoutMs);
}

}  // namespace

// Always false: this base has no connection, so even a readable wakeFd reports nothing to read.
bool ASocketIOHandler::waitReadable(int timeoutMs, int wakeFd) {
    waitForDescriptor(wakeFd, timeoutMs);
    return false;
}

bool AServerBroker::waitForIncoming(int timeoutMs, int wakeFd) {
    waitForDescriptor(wakeFd, timeoutMs);
    return false;
}

// Resetting both references drops this broker's share of the socket handler and the channel before
// the members themselves are destroyed.
AServerBroker::~AServerBroker() {
    socketIO.reset();
    channel.reset();
}

// Same order rule as the broker: the broker is checked before the queue, and nothing is stored
// unless both are present.
AVpnWorker::AVpnWorker(boost::shared_ptr<AServerBroker> serverBroker,
                       boost::shared_ptr<AConcurrentQueue> sharedQueue) {
    if (!serverBroker) {
        throw std::invalid_argument("The AServerBroker instance can not be NULL");
    }
    if (!sharedQueue) {
        throw std::invalid_argument("The AConcurrentQueue instance can not be NULL");
    }
    broker = serverBroker;
    queue = sharedQueue;
}

ACommandReceiver::ACommandReceiver(boost::shared_ptr<AConcurrentQueue> sharedQueue) {
    if (!sharedQueue) {
        throw std::invalid_argument("The AConcurrentQueue instance can not be NULL");
    }
    queue = sharedQueue;
}

}  // namespace api
}  // namespace ostrel
