#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "response/BackendResponse.h"

// Serialises every responder operation: the generated client carries one call at a time.
// Callers that hold the handler's mutex take this one second; it never takes that one.
extern boost::mutex responder_mt;

// The daemon's client of the front end's BackendResponse service on "localhost" at one port.
// Every operation but the destructor holds responder_mt from start to end and may be called
// from any thread. The connection has time-outs (connect 5 s, send and receive 10 s), so a
// front end that accepts a call but never answers holds a sender for at most that long.
class FrontendResponder {
public:
    // Builds the client; does not connect. Any thread.
    explicit FrontendResponder(int32_t port);
    // Closes the connection. Takes no lock: no other operation may run meanwhile.
    ~FrontendResponder();
    FrontendResponder(const FrontendResponder&) = delete;
    FrontendResponder& operator=(const FrontendResponder&) = delete;

    // Opens the connection unless it is open; a failure is traced and leaves it closed.
    // Blocks up to the connect time-out.
    void connect();
    // Closes the connection; a closed one stays closed. A later connect opens a new one.
    void disconnect();

    // One two-way callback each, blocking until the front end has answered. A failure reaches
    // the caller as the RPC library's exception; after a transport or protocol failure (the
    // front end gone, a time-out, a malformed reply) the connection is closed, so a late reply
    // can never be taken for the answer to a later call. sendAssignedIP traces a protocol or
    // application failure itself and returns normally.
    void sendOvpnStarted();
    void sendOvpnConnected();
    void sendOvpnDisconnectOk();
    void sendOvpnTerminated();
    void sendAuthenticationFailed();
    void sendObfsCertError();
    void sendAssignedIP(std::string ipAddress);
    void sendTrafficStats(int32_t bytesIn, int32_t bytesOut);
    void sendOvpnLogs(std::string message);
    void sendOvpnRouteSet(std::string routeDetails);
    void sendNoHost();
    void sendOvpnDisconnected();

private:
    template <class Call>
    void call(Call&& callback);

    fw_response::BackendResponseClient* client = nullptr;
};
