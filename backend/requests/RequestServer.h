#pragma once

#include <thrift/server/TThreadedServer.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "request/BackendRequest.h"
#include "requests/SessionOwner.h"

// At most this many request connections are served at once; further ones wait in the listening
// socket's queue, holding no thread and no buffer of the daemon, until one ends. With the
// protocol's string limit this bounds what partly read requests hold (32 x 4 MiB).
constexpr int64_t kMaxRequestConnections = 32;
// No user but root holds more request connections at once; while a session runs, the other users
// together hold no more than kMaxRequestConnections - kMaxConnectionsPerUser, so that the
// session's owner always finds a thread. A connection beyond that is closed as it is accepted.
constexpr int64_t kMaxConnectionsPerUser = 8;
// A request, once its first byte has come, is read whole within this time, and its answer is
// taken within it once written, or its connection is closed.
constexpr std::chrono::seconds kRequestTime{5};

// The daemon's settings file beside its executable: "group=NAME" names the group whose members
// may use the request port (default "quillon").
extern const char* const kSettingsFile;  // "/quillon.conf"

// The socket the service manager handed over by its socket activation (systemd's protocol:
// LISTEN_PID names this process and LISTEN_FDS counts the descriptors from 3 on), taken before
// anything else runs. Main thread, before any other thread exists: the variables LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES are removed from the environment whatever they say, so that no
// program the daemon starts sees them, and a descriptor handed over is made close-on-exec.
struct InheritedListener {
    int fd = -1;          // the one descriptor handed over; -1: none was
    std::string problem;  // not empty: more than one was handed over
};
InheritedListener takeInheritedListener();

// The listening socket of the request port, close-on-exec: the inherited one when there is one,
// once the kernel shows it to be a TCP socket of IPv4 listening on 127.0.0.1 at `port`
// (SO_DOMAIN, SO_TYPE, SO_PROTOCOL, SO_ACCEPTCONN, getsockname); else a new one on 127.0.0.1 at
// `port`. -1 when there is none to serve on, with `problem` saying why.
int requestListener(int32_t port, const InheritedListener& inherited, std::string& problem);

// The request server over the listening socket `listener` (which it owns from then on) and
// `handler`, read at start from the settings file.
//
// Who is served: each accepted connection's peer socket is looked up, by its exact addresses and
// ports, in the kernel's socket diagnostics;
// a peer that is neither root nor a member of the group is closed at once, before it gets a
// thread or a buffer, with a line in "zavo.log" naming its uid. An accept that fails (no
// descriptor left...) is logged and retried after 100 ms; serving ends only when the server is
// stopped. Every socket the server opens is close-on-exec.
//
// How long each is served: a user holds at most kMaxConnectionsPerUser connections (see there), and
// a request under way that does not come whole within kRequestTime closes its connection, with a
// line in "zavo.log" each.
//
// Whose session it is, and who may make which request: `owner` (SessionOwner.h), each
// connection's requests gated by it; each callback connection is checked again once open
// (FrontendResponder).
std::shared_ptr<apache::thrift::server::TThreadedServer> makeRequestServer(
    int listener, const std::shared_ptr<fw_request::BackendRequestIf>& handler,
    const std::shared_ptr<SessionOwner>& owner);
