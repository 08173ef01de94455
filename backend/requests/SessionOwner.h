#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ProcessHandle.h"
#include "request/BackendRequest.h"

// Who may do what with the daemon, in one place. The request port serves root and the members of
// the daemon's group (RequestServer.h); among them, the session belongs to the user whose `start`
// succeeded, and ends with the front end's process that `start` named:
//
// | request                                   | no session yet | owner   | another user |
// |-------------------------------------------|----------------|---------|--------------|
// | start                                     | checked        | checked | false        |
// | stop, startOpenVPN ... stopOpenVPN        | served         | served  | false        |
// | setRoutes, removeRoutes, the DNS requests | false          | served  | false        |
//
// "checked": the named process must be a live process of the caller's user (any for root) that
// holds every listener of the callback port (PeerCheck.h). The route and DNS requests are further
// refused by the handler unless the owner's connection is up (BackendRequestHandler.cpp). From the
// moment the owner's front end has ended (the kernel reports it through a process descriptor, at
// once) every request of every user is refused and the daemon ends (the `ended` step), so that
// nobody takes over a session whose kill switch and host changes are still in place.
class SessionOwner {
public:
    // The requests, by who may make them (the rows of the table above).
    enum class Request { Start, Session, HostNetwork };

    // `ended` runs once, on the owner's watcher thread, as soon as the front end's process named by
    // the latest claim has ended; it ends the session and the daemon.
    explicit SessionOwner(std::function<void()> ended);
    // Stops the watcher (see stopWatching).
    ~SessionOwner();
    SessionOwner(const SessionOwner&) = delete;
    SessionOwner& operator=(const SessionOwner&) = delete;

    // Whether `uid` may make a request of `kind` now; false with the reason in `why`.
    bool admits(uid_t uid, Request kind, std::string& why) const;
    // The session's owner, when a session has been claimed.
    bool owner(uid_t& uid) const;
    // The live process `pid`, held by its process descriptor; empty when there is none (or it has
    // ended).
    static childprocess::ProcessHandle openProcess(int64_t pid);
    // Makes `uid` the owner, its front end the process `pid` of `process` (which the owner holds
    // from now on) called back on `port`, and watches that process (the first claim starts the
    // watcher; a later one moves it to its process).
    void claim(uid_t uid, int64_t pid, childprocess::ProcessHandle process, int32_t port);
    // No `ended` step runs after this returns. Joins the watcher; never from `ended`.
    void stopWatching();

    // One start at a time: the checks and the claim of one are not split by another's.
    std::mutex starting;

private:
    // The front end's process, its descriptor closed when the last holder lets it go.
    using Process = childprocess::ProcessHandle;

    void watch();
    // Whether the owner's front end has ended. mutex held.
    bool ownerGone() const;

    std::function<void()> ended;
    mutable std::mutex mutex;
    bool held = false;
    uid_t ownerUid = 0;
    int64_t frontEndPid = 0;
    int32_t callbackPort = 0;
    std::shared_ptr<Process> frontEnd;  // the latest claim's
    bool gone = false;                  // the watcher saw the front end end
    bool stopping = false;
    int wakeUp = -1;  // an eventfd: the front end changed, or the watcher is to stop
    std::thread watcher;
};

// The requests of one connection, whose peer the accept found to be `uid` (`known` false: the
// peer could not be told), each passed to `handler` when `owner` admits it, refused with a line in
// "zavo.log" otherwise (false, or nothing done for `stop`).
std::unique_ptr<fw_request::BackendRequestIf> gatedRequests(
    std::shared_ptr<fw_request::BackendRequestIf> handler, std::shared_ptr<SessionOwner> owner,
    bool known, uid_t uid);
