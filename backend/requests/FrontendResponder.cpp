#include "requests/FrontendResponder.h"

#include <fcntl.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <chrono>

#include "base/Utilities.h"
#include "requests/PeerCheck.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

boost::mutex responder_mt;

namespace {

const int kConnectTimeoutMs = 5000;
const int kCallTimeoutMs = 10000;

// The library opens its socket without close-on-exec: no program the daemon starts may hold it.
void keepFromChildren(TTransport& transport) {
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

FrontendResponder::~FrontendResponder() {
    delete client;
    client = nullptr;
}

void FrontendResponder::target(int32_t port, int64_t pid) {
    targetPort = port;
    targetPid = pid;
    paused = false;
}

void FrontendResponder::pause() { paused = true; }

void FrontendResponder::openAtTarget() {
    auto transport = client->getOutputProtocol()->getTransport();
    const int32_t port = targetPort;
    const int64_t pid = targetPid;
    if (socket->getPort() != port || connectedPid != pid) {
        // A late reply on the old connection must not be read as an answer on the new one.
        transport->close();
        socket->setPort(port);
    }
    if (!transport->isOpen()) {
        // Another user's listener on the port is not even connected to.
        const PortListeners listeners = loopbackListenersOf(port, pid);
        if (listeners == PortListeners::None) {
            refuseConnection("is not opened: nothing listens there (the front end's process " +
                             std::to_string(pid) + " has left the port or ended)");
        }
        if (listeners == PortListeners::Other) {
            refuseConnection(
                "is not opened: a listener there is another process's, not the "
                "front end's process " +
                std::to_string(pid));
        }
        transport->open();
        keepFromChildren(*transport);
        verifyPeer(pid);
    }
}

void FrontendResponder::verifyPeer(int64_t pid) {
    // Checked once the connection is made, without waiting for the front end to accept it (a
    // listener with TCP_DEFER_ACCEPT accepts only once the first call has arrived). First the
    // port's listeners: any listener the connection may have reached before the front end's
    // took the port is closed by now, and closing a listener resets the connections it has not
    // accepted (one the kernel still keeps for it is reset by the first byte that reaches it).
    // Then the connection's far end: accepted, it must be the front end's; not yet accepted, it
    // waits for the front end's listener, and only a holder of that listener can accept it.
    const PeerProcess peer =
        loopbackListenerOf(socket->getPort(), pid)
            ? connectionPeerHeldBy(socket->getSocketFD(), pid, std::chrono::milliseconds(0))
            : PeerProcess::Other;
    if (peer == PeerProcess::Expected || peer == PeerProcess::NotAccepted) {
        connectedPid = pid;
        lastRefusal.clear();
        return;
    }
    refuseConnection(std::string("is closed unused: ") +
                     (peer == PeerProcess::Other ? "another process listens there or accepted it"
                                                 : "it was refused or closed") +
                     ", not the front end's process " + std::to_string(pid));
}

void FrontendResponder::refuseConnection(const std::string& what) {
    client->getOutputProtocol()->getTransport()->close();
    const std::string line =
        "The callback connection to 127.0.0.1:" + std::to_string(socket->getPort()) + " " + what;
    // Once for as long as the same holds: each callback meanwhile would say it again.
    if (line != lastRefusal) {
        writeLog(line);
        lastRefusal = line;
    }
    throw TTransportException(TTransportException::NOT_OPEN, line);
}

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

const uint64_t FrontendResponder::kAnySession;
const uint64_t FrontendResponder::kNoSession;

uint64_t FrontendResponder::currentSession() {
    std::lock_guard<std::mutex> lock(turnMutex);
    return sessionOpen ? session : kNoSession;
}

void FrontendResponder::openSession() {
    std::lock_guard<std::mutex> lock(turnMutex);
    if (!sessionOpen) {
        ++session;
        sessionOpen = true;
    }
}

void FrontendResponder::closeSession() {
    std::lock_guard<std::mutex> lock(turnMutex);
    ++session;
    sessionOpen = false;
    turnChanged.notify_all();
}

bool FrontendResponder::onlyOpenSessionIn(const std::map<uint64_t, int>& senders) const {
    const auto first = senders.begin();
    return first == senders.end() || first->first == kAnySession ||
           (first->first == session && sessionOpen);
}

void FrontendResponder::awaitClosedSessions() {
    std::unique_lock<std::mutex> lock(turnMutex);
    // An answered call has been handled: the front end has seen it before the caller goes on.
    turnChanged.wait_for(lock, kAnswerWait, [this] { return onlyOpenSessionIn(unanswered); });
    turnChanged.wait(lock, [this] { return onlyOpenSessionIn(unwritten); });
}

bool FrontendResponder::isStale(uint64_t of) const {
    return of != kAnySession && (!sessionOpen || of != session);
}

void FrontendResponder::advanceTicket() {
    ++servedTicket;
    while (abandonedTickets.erase(servedTicket) != 0) {
        ++servedTicket;
    }
}

// A sender's place on the wire. Senders of a session take their turn until it has been
// written, then leave the session's count; a stale one leaves its place and is dropped.
class FrontendResponder::Turn {
public:
    Turn(FrontendResponder& responder, bool first, uint64_t session)
        : owner(responder), first(first), session(session) {
        std::unique_lock<std::mutex> lock(owner.turnMutex);
        ++owner.unwritten[session];
        ++owner.unanswered[session];
        if (first) {
            ++owner.firstWaiting;
            owner.turnChanged.wait(
                lock, [this] { return !owner.onWire || owner.isStale(this->session); });
            --owner.firstWaiting;
        } else {
            ticket = owner.nextTicket++;
            owner.turnChanged.wait(lock, [this] {
                return (!owner.onWire && owner.firstWaiting == 0 && owner.servedTicket == ticket) ||
                       owner.isStale(this->session);
            });
        }
        if (owner.isStale(session)) {
            dropped = true;
            if (!first) {
                if (owner.servedTicket == ticket) {
                    owner.advanceTicket();
                } else {
                    owner.abandonedTickets.insert(ticket);
                }
            }
            leaveUnwritten();
            leave(owner.unanswered);
            owner.turnChanged.notify_all();
            return;
        }
        owner.onWire = true;
    }
    ~Turn() {
        std::lock_guard<std::mutex> lock(owner.turnMutex);
        if (dropped) {
            return;
        }
        owner.onWire = false;
        if (!first) {
            owner.advanceTicket();
        }
        leaveUnwritten();
        leave(owner.unanswered);
        owner.turnChanged.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool isDropped() const { return dropped; }
    // The call is on the connection (or could not be written): the session no longer waits
    // for this sender.
    void written() {
        std::lock_guard<std::mutex> lock(owner.turnMutex);
        leaveUnwritten();
        owner.turnChanged.notify_all();
    }

private:
    // turnMutex held.
    void leaveUnwritten() {
        if (counted) {
            counted = false;
            leave(owner.unwritten);
        }
    }
    // The sender no longer counts among `senders`.
    void leave(std::map<uint64_t, int>& senders) {
        auto at = senders.find(session);
        if (--at->second == 0) {
            senders.erase(at);
        }
    }

    FrontendResponder& owner;
    const bool first;
    const uint64_t session;
    unsigned long ticket = 0;
    bool dropped = false;
    bool counted = true;
};

template <class Send, class Receive>
void FrontendResponder::call(const char* name, bool first, uint64_t session, Send&& send,
                             Receive&& receive) {
    Turn turn(*this, first, session);
    if (turn.isDropped()) {
        writeLog(std::string("Callback ") + name + " dropped: its session has ended");
        return;
    }
    boost::lock_guard<boost::mutex> lock(responder_mt);
    if (client == nullptr) {
        return;
    }
    if (paused) {
        traceDebug(std::string(name) + ": not sent, the front end has stopped its callbacks");
        return;
    }
    try {
        try {
            openAtTarget();
            send(*client);
        } catch (...) {
            turn.written();
            throw;
        }
        turn.written();
        receive(*client);
    } catch (const TApplicationException& e) {
        writeRepeatedLog(std::string("undelivered|") + name,
                         std::string("Callback ") + name + " not delivered: " + e.what());
        throw;
    } catch (const std::exception& e) {
        // Transport and protocol failures, a time-out included: the connection's state is
        // unknown, so it is closed.
        writeRepeatedLog(std::string("undelivered|") + name,
                         std::string("Callback ") + name + " not delivered: " + e.what());
        client->getOutputProtocol()->getTransport()->close();
        throw;
    }
}

void FrontendResponder::sendOvpnStarted(uint64_t of) {
    call(
        "onOvpnStarted", false, of,
        [](fw_response::BackendResponseClient& c) { c.send_onOvpnStarted(); },
        [](fw_response::BackendResponseClient& c) { c.recv_onOvpnStarted(); });
}

void FrontendResponder::sendOvpnConnected(uint64_t of) {
    call(
        "onOvpnConnected", false, of,
        [](fw_response::BackendResponseClient& c) { c.send_onOvpnConnected(); },
        [](fw_response::BackendResponseClient& c) { c.recv_onOvpnConnected(); });
}

void FrontendResponder::sendOvpnDisconnectOk(uint64_t of) {
    call(
        "onOvpnDisconnectedOk", true, of,
        [](fw_response::BackendResponseClient& c) { c.send_onOvpnDisconnectedOk(); },
        [](fw_response::BackendResponseClient& c) { c.recv_onOvpnDisconnectedOk(); });
}

void FrontendResponder::sendOvpnTerminated(uint64_t of) {
    call(
        "onOvpnTerminated", false, of,
        [](fw_response::BackendResponseClient& c) { c.send_onOvpnTerminated(); },
        [](fw_response::BackendResponseClient& c) { c.recv_onOvpnTerminated(); });
}

void FrontendResponder::sendAuthenticationFailed(uint64_t of) {
    call(
        "onAuthenticationFailed", false, of,
        [](fw_response::BackendResponseClient& c) { c.send_onAuthenticationFailed(); },
        [](fw_response::BackendResponseClient& c) { c.recv_onAuthenticationFailed(); });
}

void FrontendResponder::sendObfsCertError(uint64_t of) {
    call(
        "onObfsCertError", false, of,
        [](fw_response::BackendResponseClient& c) { c.send_onObfsCertError(); },
        [](fw_response::BackendResponseClient& c) { c.recv_onObfsCertError(); });
}

void FrontendResponder::sendAssignedIP(std::string ipAddress, uint64_t of) {
    try {
        call(
            "onAssignedIP", false, of,
            [&](fw_response::BackendResponseClient& c) { c.send_onAssignedIP(ipAddress); },
            [](fw_response::BackendResponseClient& c) { c.recv_onAssignedIP(); });
    } catch (const TProtocolException& e) {
        writeLog(std::string("Callback onAssignedIP not delivered: protocol error: ") + e.what());
        traceDebug(std::string("FrontendResponder::sendAssignedIP : PROTOCOL ERROR: ") + e.what());
        printStack();
    } catch (const TApplicationException& e) {
        traceDebug(std::string("FrontendResponder::sendAssignedIP : APPLICATION ERROR: ") +
                   e.what());
        printStack();
    }
}

void FrontendResponder::sendTrafficStats(int32_t bytesIn, int32_t bytesOut, uint64_t of) {
    call(
        "onTrafficStats", false, of,
        [&](fw_response::BackendResponseClient& c) { c.send_onTrafficStats(bytesIn, bytesOut); },
        [](fw_response::BackendResponseClient& c) { c.recv_onTrafficStats(); });
}

void FrontendResponder::sendOvpnLogs(std::string message, uint64_t of) {
    call(
        "onOvpnLogs", false, of,
        [&](fw_response::BackendResponseClient& c) { c.send_onOvpnLogs(message); },
        [](fw_response::BackendResponseClient& c) { c.recv_onOvpnLogs(); });
}

void FrontendResponder::sendOvpnRouteSet(std::string routeDetails, uint64_t of) {
    call(
        "onOvpnRouteSet", false, of,
        [&](fw_response::BackendResponseClient& c) { c.send_onOvpnRouteSet(routeDetails); },
        [](fw_response::BackendResponseClient& c) { c.recv_onOvpnRouteSet(); });
}

void FrontendResponder::sendNoHost(uint64_t of) {
    call(
        "onNoHost", false, of, [](fw_response::BackendResponseClient& c) { c.send_onNoHost(); },
        [](fw_response::BackendResponseClient& c) { c.recv_onNoHost(); });
}

void FrontendResponder::sendOvpnDisconnected(uint64_t of) {
    call(
        "onOvpnDisconnected", false, of,
        [](fw_response::BackendResponseClient& c) { c.send_onOvpnDisconnected(); },
        [](fw_response::BackendResponseClient& c) { c.recv_onOvpnDisconnected(); });
}
