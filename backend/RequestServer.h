#pragma once

#include <thrift/server/TThreadedServer.h>

#include <cstdint>
#include <memory>

#include "request/BackendRequest.h"

// At most this many request connections are served at once; further ones wait in the listening
// socket's queue, holding no thread and no buffer of the daemon, until one ends. With the
// protocol's string limit this bounds what partly read requests hold (32 x 4 MiB).
constexpr int64_t kMaxRequestConnections = 32;

// The daemon's settings file beside its executable: "group=NAME" names the group whose members
// may use the request port (default "quillon").
extern const char* const kSettingsFile;  // "/quillon.conf"

// The request server on 127.0.0.1:port over `handler`, read at start from the settings file.
//
// Who is served: each accepted connection's peer socket is looked up, by its exact addresses and
// ports, in the kernel's socket diagnostics;
// a peer that is neither root nor a member of the group is closed at once, before it gets a
// thread or a buffer, with a line in "zavo.log" naming its uid. An accept that fails (no
// descriptor left...) is logged and retried after 100 ms; serving ends only when the server is
// stopped. Every socket the server opens is close-on-exec.
//
// Whose session it is: `start` succeeds only when `clientPid` is a live process of the caller's
// user (any process for root) and every socket listening for 127.0.0.1:clientPort (an
// IPv6-only one on [::] does not) is held by that process; each callback connection is checked
// again once open (FrontendResponder). From a successful start until that process is gone, every
// request of another user is refused: false, or nothing done for `stop`, with a line in "zavo.log".
std::shared_ptr<apache::thrift::server::TThreadedServer> makeRequestServer(
    int32_t port, const std::shared_ptr<fw_request::BackendRequestIf>& handler);
