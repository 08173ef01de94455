#include "FrontendResponder.h"

#include <fcntl.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <boost/stacktrace.hpp>
#include <chrono>
#include <iostream>

#include "PeerCheck.h"
#include "Utilities.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

// Guards client, socket, connectedPid and the open state; taken after a Turn is held.
boost::mutex responder_mt;

namespace {

// Bounds both the TCP connect and the wait for the peer check; kCallTimeoutMs bounds each send and
// receive.
const int kConnectTimeoutMs = 5000;
const int kCallTimeoutMs = 10000;

// The library opens its socket without close-on-exec: no program the daemon starts may hold it.
void keepFromChildren(TTransport& transport) {
    // Only a buffered transport over a TSocket yields a descriptor; any other transport leaves fd
    // at -1 and is left alone.
    auto* buffered = dynamic_cast<TBufferedTransport*>(&transport);
    auto* socket = buffered == nullptr
                       ? nullptr
                       : dynamic_cast<TSocket*>(buffered->getUnderlyingTransport().get());
    const int fd = socket == nullptr ? -1 : socket->getSocketFD();
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

}  // namespace

// The socket is created here but not opened; openAtTarget opens it on the first connect or call.
// When the constructor catches a protocol exception, client stays null and every later connect,
// disconnect or send returns without doing anything.
FrontendResponder::FrontendResponder(int32_t port, int64_t pid) : targetPort(port), targetPid(pid) {
    try {
        // The address the front end's listener was checked on at start (a listener on ::1 at the
        // same port may be anybody's).
        socket = std::make_shared<TSocket>("127.0.0.1", port);
        socket->setConnTimeout(kConnectTimeoutMs);
        socket->setSendTimeout(kCallTimeoutMs);
        socket->setRecvTimeout(kCallTimeoutMs);
        auto transport = std::make_shared<TBufferedTransport>(socket);
        auto protocol = std::make_shared<TBinaryProtocolT<TTransport>>(transport);
        client = new fw_response::BackendResponseClient(protocol);
        traceDebug("client is created");
    } catch (const TProtocolException& e) {
        traceDebug(std::string("FrontendResponder::FrontendResponder ERROR: ") + e.what());
    }
}

// The client holds the protocol, transport and socket through shared pointers, so deleting it lets
// them go unless socket still holds one.
FrontendResponder::~FrontendResponder() {
    delete client;
    client = nullptr;
}

// Takes effect on the next open: openAtTarget compares these with the socket's port and
// connectedPid.
void FrontendResponder::target(int32_t port, int64_t pid) {
    targetPort = port;
    targetPid = pid;
    paused = false;
}

// Only the flag changes; disconnect closes the connection afterwards, and only while it is still
// set.
void FrontendResponder::pause() { paused = true; }

// The target is copied once so that the check and the peer verification use the same pair.
void FrontendResponder::openAtTarget() {
    auto transport = client->getOutputProtocol()->getTransport();
    const int32_t port = targetPort;
    const int64_t pid = targetPid;
    // connectedPid is set only after a successful peer check, so a connection that failed
    // verification never counts as matching.
    if (socket->getPort() != port || connectedPid != pid) {
        // A late reply on the old connection must not be read as an answer on the new one.
        transport->close();
        socket->setPort(port);
    }
    if (!transport->isOpen()) {
        transport->open();
        keepFromChildren(*transport);
        // Runs after the descriptor is made close-on-exec, so nothing started during the check can
        // inherit it.
        verifyPeer(pid);
    }
}

// Any result other than Expected closes the connection and throws, so the caller never writes to a
// process that is not the target.
void FrontendResponder::verifyPeer(int64_t pid) {
    const PeerProcess peer = connectionPeerHeldBy(socket->getSocketFD(), pid,
                                                  std::chrono::milliseconds(kConnectTimeoutMs));
    if (peer == PeerProcess::Expected) {
        connectedPid = pid;
        return;
    }
    client->getOutputProtocol()->getTransport()->close();
    const std::string why = peer == PeerProcess::Other         ? "another process accepted it"
                            : peer == PeerProcess::NotAccepted ? "nobody accepted it in time"
                                                               : "it was refused or closed";
    const std::string line =
        "The callback connection to 127.0.0.1:" + std::to_string(socket->getPort()) +
        " is closed unused: " + why + ", not the front end's process " + std::to_string(pid);
    writeLog(line);
    throw TTransportException(TTransportException::NOT_OPEN, line);
}

// Failures are only traced: the next call retries the open itself.
void FrontendResponder::connect() {
    boost::lock_guard<boost::mutex> lock(responder_mt);
    if (client == nullptr || paused) {
        return;
    }
    try {
        openAtTarget();
        traceDebug("FrontendResponder::connect: transport is opened");
    } catch (const std::exception& e) {
        traceDebug(std::string("FrontendResponder::connect: ") + e.what());
    }
}

// Exceptions on close are traced, and the closed trace line is written whatever happened.
void FrontendResponder::disconnect() {
    boost::lock_guard<boost::mutex> lock(responder_mt);
    // A start after the stop wants the connection.
    if (client == nullptr || !paused) {
        return;
    }
    try {
        client->getOutputProtocol()->getTransport()->close();
    } catch (const std::exception& e) {
        traceDebug(std::string("FrontendResponder::disconnect: ") + e.what());
    }
    traceDebug("FrontendResponder::disconnect: transport is closed");
}

// Orders the sends: a first caller waits only for the wire to be free, while the others are served
// in ticket order and only when no first caller is waiting. For example, when tickets 0, 1 and 2
// wait and a first caller arrives while 0 is sending, 0's end raises servedTicket to 1, yet ticket
// 1 stays blocked until the first caller has finished.
class FrontendResponder::Turn {
public:
    Turn(FrontendResponder& responder, bool first) : owner(responder), first(first) {
        std::unique_lock<std::mutex> lock(owner.turnMutex);
        if (first) {
            ++owner.firstWaiting;
            owner.turnChanged.wait(lock, [this] { return !owner.onWire; });
            --owner.firstWaiting;
        } else {
            // A ticket is taken under turnMutex, so two callers never share one and the order is
            // the order of arrival.
            const unsigned long ticket = owner.nextTicket++;
            owner.turnChanged.wait(lock, [this, ticket] {
                return !owner.onWire && owner.firstWaiting == 0 && owner.servedTicket == ticket;
            });
        }
        owner.onWire = true;
    }
    ~Turn() {
        std::lock_guard<std::mutex> lock(owner.turnMutex);
        owner.onWire = false;
        if (!first) {
            // Only ticket holders advance servedTicket; a first caller's turn leaves the queue
            // where it was.
            ++owner.servedTicket;
        }
        // All waiters wake, because only the one whose predicate now holds may take the wire.
        owner.turnChanged.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    FrontendResponder& owner;
    const bool first;
};

template <class Call>
void FrontendResponder::call(const char* name, bool first, Call&& callback) {
    // The turn is taken before responder_mt, so callers waiting in the queue do not block connect
    // or disconnect.
    const Turn turn(*this, first);
    boost::lock_guard<boost::mutex> lock(responder_mt);
    if (client == nullptr) {
        return;
    }
    if (paused) {
        traceDebug(std::string(name) + ": not sent, the front end has stopped its callbacks");
        return;
    }
    try {
        openAtTarget();
        callback(*client);
    } catch (const TApplicationException& e) {
        writeLog(std::string("Callback ") + name + " not delivered: " + e.what());
        throw;
    } catch (const std::exception& e) {
        // Transport and protocol failures, a time-out included: the connection's state is
        // unknown, so it is closed.
        writeLog(std::string("Callback ") + name + " not delivered: " + e.what());
        client->getOutputProtocol()->getTransport()->close();
        throw;
    }
}

void FrontendResponder::sendOvpnStarted() {
    call("onOvpnStarted", false, [](fw_response::BackendResponseClient& c) { c.onOvpnStarted(); });
}

void FrontendResponder::sendOvpnConnected() {
    call("onOvpnConnected", false,
         [](fw_response::BackendResponseClient& c) { c.onOvpnConnected(); });
}

// The only first caller, so it overtakes every queued callback; disconnectOpenVPN blocks on it.
void FrontendResponder::sendOvpnDisconnectOk() {
    call("onOvpnDisconnectedOk", true,
         [](fw_response::BackendResponseClient& c) { c.onOvpnDisconnectedOk(); });
}

void FrontendResponder::sendOvpnTerminated() {
    call("onOvpnTerminated", false,
         [](fw_response::BackendResponseClient& c) { c.onOvpnTerminated(); });
}

void FrontendResponder::sendAuthenticationFailed() {
    call("onAuthenticationFailed", false,
         [](fw_response::BackendResponseClient& c) { c.onAuthenticationFailed(); });
}

void FrontendResponder::sendObfsCertError() {
    call("onObfsCertError", false,
         [](fw_response::BackendResponseClient& c) { c.onObfsCertError(); });
}

// Protocol and application failures are only reported here; transport failures, time-outs
// included, still reach the caller.
void FrontendResponder::sendAssignedIP(std::string ipAddress) {
    try {
        call("onAssignedIP", false,
             [&](fw_response::BackendResponseClient& c) { c.onAssignedIP(ipAddress); });
    } catch (const TProtocolException& e) {
        std::cout << "FrontendResponder::sendAssignedIP PROTOCOL ERROR: " << e.what() << "\n"
                  << boost::stacktrace::stacktrace() << std::endl;
        traceDebug(std::string("FrontendResponder::sendAssignedIP : PROTOCOL ERROR: ") + e.what());
        printStack();
    } catch (const TApplicationException& e) {
        traceDebug(std::string("FrontendResponder::sendAssignedIP : APPLICATION ERROR: ") +
                   e.what());
        printStack();
    }
}

// The counts are captured by reference and sent as 32-bit values.
void FrontendResponder::sendTrafficStats(int32_t bytesIn, int32_t bytesOut) {
    call("onTrafficStats", false,
         [&](fw_response::BackendResponseClient& c) { c.onTrafficStats(bytesIn, bytesOut); });
}

void FrontendResponder::sendOvpnLogs(std::string message) {
    call("onOvpnLogs", false,
         [&](fw_response::BackendResponseClient& c) { c.onOvpnLogs(message); });
}

void FrontendResponder::sendOvpnRouteSet(std::string routeDetails) {
    call("onOvpnRouteSet", false,
         [&](fw_response::BackendResponseClient& c) { c.onOvpnRouteSet(routeDetails); });
}

void FrontendResponder::sendNoHost() {
    call("onNoHost", false, [](fw_response::BackendResponseClient& c) { c.onNoHost(); });
}

void FrontendResponder::sendOvpnDisconnected() {
    call("onOvpnDisconnected", false,
         [](fw_response::BackendResponseClient& c) { c.onOvpnDisconnected(); });
}
