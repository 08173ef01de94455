/*
 * SessionOwner records which user and which front-end process hold the session, and GatedRequests
 * wraps the daemon's handler so that each request of one connection must pass admits before the
 * handler sees it. A successful start opens a handle on the caller's process, checks that the
 * process is the caller's and listens on the callback port, then claim stores it and starts the
 * single watcher thread or wakes it. The watcher waits on that process and on the eventfd wakeUp;
 * when the watched front end ends it sets gone and calls ended once. stopWatching, also run by the
 * destructor, sets stopping and joins the watcher.
 */
#include "requests/SessionOwner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

#include "base/Utilities.h"
#include "requests/PeerCheck.h"

// wakeUp is an eventfd counter: each write of 1 adds to it and watch's read drains it, so any
// number of wake-ups before a read count as one.
SessionOwner::SessionOwner(std::function<void()> ended)
    : ended(std::move(ended)), wakeUp(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SessionOwner::~SessionOwner() {
    stopWatching();
    if (wakeUp >= 0) {
        ::close(wakeUp);
    }
}

// A handle whose process has ended already is replaced by a default-made one.
childprocess::ProcessHandle SessionOwner::openProcess(int64_t pid) {
    childprocess::ProcessHandle process = childprocess::ProcessHandle::open(pid);
    // A zombie has ended already.
    return process.ended() ? childprocess::ProcessHandle() : std::move(process);
}

// Callers hold mutex; ended() also catches an end that the watcher has not yet acted on.
bool SessionOwner::ownerGone() const { return gone || (frontEnd && frontEnd->ended()); }

// The checks run in this order, so an ended front end refuses everyone, the owner and root
// included. While a session is held, any other uid, root too, is refused. With no session, every
// kind but HostNetwork passes: setRoutes is refused, start is not.
bool SessionOwner::admits(uid_t uid, Request kind, std::string& why) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (held && ownerGone()) {
        why = "the session's front end has ended: the daemon is ending";
        return false;
    }
    if (held && uid != ownerUid) {
        why = "another user's session runs";
        return false;
    }
    if (!held && kind == Request::HostNetwork) {
        why = "only the front end of a running session may change the host's routes and DNS";
        return false;
    }
    return true;
}

// Returns whether a session is held; uid gets ownerUid either way.
bool SessionOwner::owner(uid_t& uid) const {
    std::lock_guard<std::mutex> lock(mutex);
    uid = ownerUid;
    return held;
}

void SessionOwner::claim(uid_t uid, int64_t pid, childprocess::ProcessHandle process,
                         int32_t port) {
    writeLog("The session is uid " + std::to_string(uid) + "'s: its front end is process " +
             std::to_string(pid) + ", called back on port " + std::to_string(port));
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
    ownerUid = uid;
    frontEndPid = pid;
    callbackPort = port;
    frontEnd = std::make_shared<Process>(std::move(process));
    // After stopWatching no watcher is started, though the new owner is still recorded.
    if (stopping) {
        return;
    }
    // The first claim starts the watcher; a later one wakes it so it drops the old descriptor and
    // polls the new front end.
    if (!watcher.joinable()) {
        watcher = std::thread(&SessionOwner::watch, this);
    } else {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeUp, &one, sizeof one);
    }
}

void SessionOwner::stopWatching() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        const uint64_t one = 1;
        // Written under the lock, so watch either sees stopping at the top of its loop or is woken
        // from poll.
        [[maybe_unused]] const ssize_t written = ::write(wakeUp, &one, sizeof one);
    }
    // The join is skipped on the watcher's own thread, where joining would deadlock.
    if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) {
        watcher.join();
    }
}

void SessionOwner::watch() {
    for (;;) {
        // The shared copy keeps the Process alive while poll runs without the lock.
        std::shared_ptr<Process> watched;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                return;
            }
            watched = frontEnd;
        }
        pollfd ready[2] = {{watched->descriptor(), POLLIN, 0}, {wakeUp, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            continue;  // EINTR
        }
        // A wake-up takes precedence: drain the counter and loop to reread stopping and frontEnd.
        if (ready[1].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wakeUp, &count, sizeof count);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A later claim moved the session to another process meanwhile.
            if (stopping || watched != frontEnd || !watched->ended()) {
                // Readiness alone is not trusted; a process still alive sends the loop around
                // again.
                continue;
            }
            gone = true;
        }
        // Called without the lock held, so the callback may use this object; the watcher then
        // exits for good.
        ended();
        return;
    }
}

namespace {

// The requests of one connection, each admitted by the session's owner before the daemon's one
// handler gets it.
class GatedRequests : public fw_request::BackendRequestIf {
public:
    GatedRequests(std::shared_ptr<fw_request::BackendRequestIf> handler,
                  std::shared_ptr<SessionOwner> owner, bool known, uid_t uid)
        : handler(std::move(handler)), owner(std::move(owner)), known(known), uid(uid) {}

    bool start(int32_t clientPort, int64_t clientPid) override {
        // starting serialises starts, so two callers cannot both pass the checks and both claim.
        std::lock_guard<std::mutex> lock(owner->starting);
        if (!admitted("start", SessionOwner::Request::Start)) {
            return false;
        }
        // The descriptor first: the checks below are then of the process it holds.
        childprocess::ProcessHandle process = SessionOwner::openProcess(clientPid);
        uid_t processOwner = 0;
        if (!process.valid() || !liveProcessUid(clientPid, processOwner) ||
            (uid != 0 && processOwner != uid)) {
            refuse("start", "process " + std::to_string(clientPid) + " is not the caller's");
            return false;
        }
        if (!loopbackListenerOf(clientPort, clientPid)) {
            refuse("start", "port " + std::to_string(clientPort) + " is not held by process " +
                                std::to_string(clientPid));
            return false;
        }
        // A start the handler refuses leaves the recorded session unchanged.
        if (!handler->start(clientPort, clientPid)) {
            return false;
        }
        owner->claim(uid, clientPid, std::move(process), clientPort);
        return true;
    }
    void stop() override {
        if (admitted("stop", SessionOwner::Request::Session)) {
            handler->stop();
        }
    }
    bool startOpenVPN(const fw_request::OvpnStartArgs& args) override {
        return admitted("startOpenVPN", SessionOwner::Request::Session) &&
               handler->startOpenVPN(args);
    }
    bool connectOpenVPN(const std::string& userName, const std::string& password) override {
        return admitted("connectOpenVPN", SessionOwner::Request::Session) &&
               handler->connectOpenVPN(userName, password);
    }
    bool disconnectOpenVPN() override {
        return admitted("disconnectOpenVPN", SessionOwner::Request::Session) &&
               handler->disconnectOpenVPN();
    }
    bool stopOpenVPN() override {
        return admitted("stopOpenVPN", SessionOwner::Request::Session) && handler->stopOpenVPN();
    }
    bool setRoutes(const std::vector<fw_request::RouteInfo>& routes) override {
        return admitted("setRoutes", SessionOwner::Request::HostNetwork) &&
               handler->setRoutes(routes);
    }
    bool removeRoutes(const std::vector<fw_request::RouteInfo>& routes) override {
        return admitted("removeRoutes", SessionOwner::Request::HostNetwork) &&
               handler->removeRoutes(routes);
    }
    bool setDNSAddresses(const std::string& dnsAddresses) override {
        return admitted("setDNSAddresses", SessionOwner::Request::HostNetwork) &&
               handler->setDNSAddresses(dnsAddresses);
    }
    bool removeDNSAddresses(const std::string& dnsAddresses) override {
        return admitted("removeDNSAddresses", SessionOwner::Request::HostNetwork) &&
               handler->removeDNSAddresses(dnsAddresses);
    }

private:
    bool admitted(const char* request, SessionOwner::Request kind) {
        // Preset so that an unknown caller, which admits never sees, is refused with this reason.
        std::string why = "unknown caller";
        if (!known || !owner->admits(uid, kind, why)) {
            refuse(request, why);
            return false;
        }
        return true;
    }
    // Counted rather than written one by one: a member's flood of refused requests makes a line
    // per cause every few seconds (the pids and ports a cause names do not make it another).
    void refuse(const char* request, const std::string& why) {
        // An unknown caller is shown as "?".
        const std::string caller = known ? std::to_string(uid) : "?";
        std::string cause;
        // Digits are dropped from the key, so "process 1234 is not the caller's" and "process 99
        // is not the caller's" share one count.
        for (const char c : why) {
            if (c < '0' || c > '9') {
                cause += c;
            }
        }
        writeRepeatedLog(std::string(request) + "|" + caller + "|" + cause,
                         std::string("Refused ") + request + " of uid " + caller + ": " + why);
    }

    const std::shared_ptr<fw_request::BackendRequestIf> handler;
    const std::shared_ptr<SessionOwner> owner;
    const bool known;
    const uid_t uid;
};

}  // namespace

// With known false, every request of the connection is refused.
std::unique_ptr<fw_request::BackendRequestIf> gatedRequests(
    std::shared_ptr<fw_request::BackendRequestIf> handler, std::shared_ptr<SessionOwner> owner,
    bool known, uid_t uid) {
    return std::make_unique<GatedRequests>(std::move(handler), std::move(owner), known, uid);
}
