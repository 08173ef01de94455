#include "FrontendResponder.h"

#include <fcntl.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <boost/stacktrace.hpp>
#include <iostream>

#include "Utilities.h"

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

FrontendResponder::FrontendResponder(int32_t port) {
    try {
        // The address the front end's listener was checked on at start (a listener on ::1 at the
        // same port may be anybody's).
        auto socket = std::make_shared<TSocket>("127.0.0.1", port);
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

void FrontendResponder::connect() {
    boost::lock_guard<boost::mutex> lock(responder_mt);
    if (client == nullptr) {
        return;
    }
    auto transport = client->getOutputProtocol()->getTransport();
    if (!transport) {
        traceDebug("FrontendResponder::connect: no transport available");
        return;
    }
    try {
        if (!transport->isOpen()) {
            transport->open();
            keepFromChildren(*transport);
        }
        traceDebug("FrontendResponder::connect: transport is opened");
    } catch (const std::exception& e) {
        traceDebug(std::string("FrontendResponder::connect: ") + e.what());
    }
}

void FrontendResponder::disconnect() {
    boost::lock_guard<boost::mutex> lock(responder_mt);
    if (client == nullptr) {
        return;
    }
    auto transport = client->getOutputProtocol()->getTransport();
    if (transport) {
        try {
            transport->close();
        } catch (const std::exception& e) {
            traceDebug(std::string("FrontendResponder::disconnect: ") + e.what());
        }
        traceDebug("FrontendResponder::disconnect: transport is closed");
    }
}

template <class Call>
void FrontendResponder::call(Call&& callback) {
    boost::lock_guard<boost::mutex> lock(responder_mt);
    if (client == nullptr) {
        return;
    }
    try {
        callback(*client);
    } catch (const TTransportException&) {
        client->getOutputProtocol()->getTransport()->close();
        throw;
    } catch (const TProtocolException&) {
        client->getOutputProtocol()->getTransport()->close();
        throw;
    }
}

void FrontendResponder::sendOvpnStarted() {
    call([](fw_response::BackendResponseClient& c) { c.onOvpnStarted(); });
}

void FrontendResponder::sendOvpnConnected() {
    call([](fw_response::BackendResponseClient& c) { c.onOvpnConnected(); });
}

void FrontendResponder::sendOvpnDisconnectOk() {
    call([](fw_response::BackendResponseClient& c) { c.onOvpnDisconnectedOk(); });
}

void FrontendResponder::sendOvpnTerminated() {
    call([](fw_response::BackendResponseClient& c) { c.onOvpnTerminated(); });
}

void FrontendResponder::sendAuthenticationFailed() {
    call([](fw_response::BackendResponseClient& c) { c.onAuthenticationFailed(); });
}

void FrontendResponder::sendObfsCertError() {
    call([](fw_response::BackendResponseClient& c) { c.onObfsCertError(); });
}

void FrontendResponder::sendAssignedIP(std::string ipAddress) {
    try {
        call([&](fw_response::BackendResponseClient& c) { c.onAssignedIP(ipAddress); });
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

void FrontendResponder::sendTrafficStats(int32_t bytesIn, int32_t bytesOut) {
    call([&](fw_response::BackendResponseClient& c) { c.onTrafficStats(bytesIn, bytesOut); });
}

void FrontendResponder::sendOvpnLogs(std::string message) {
    call([&](fw_response::BackendResponseClient& c) { c.onOvpnLogs(message); });
}

void FrontendResponder::sendOvpnRouteSet(std::string routeDetails) {
    call([&](fw_response::BackendResponseClient& c) { c.onOvpnRouteSet(routeDetails); });
}

void FrontendResponder::sendNoHost() {
    call([](fw_response::BackendResponseClient& c) { c.onNoHost(); });
}

void FrontendResponder::sendOvpnDisconnected() {
    call([](fw_response::BackendResponseClient& c) { c.onOvpnDisconnected(); });
}
