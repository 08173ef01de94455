#pragma once

#include <atomic>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "response/BackendResponse.h"

namespace apache {
namespace thrift {
namespace transport {
class TSocket;
}
}  // namespace thrift
}  // namespace apache

// Serialises every responder operation: the generated client carries one call at a time.
// Taken with none of the handler's mutexes held, and it never takes one of them.
extern boost::mutex responder_mt;

// The daemon's client of the front end's BackendResponse service on 127.0.0.1 at the port of
// the latest `start`. connect, disconnect and the sends hold responder_mt from start to end and
// may be called from any thread; target and pause never block. The connection has time-outs
// (connect 5 s, send and receive 10 s), so a front end that accepts a call but never answers
// holds a sender, and the senders queued behind it, for at most that long each. The sends take
// their turns in order of arrival, except that a request's own callback goes first.
class FrontendResponder {
public:
    // Builds the client for `port` of the front end's process `pid`; does not connect. Any
    // thread.
    FrontendResponder(int32_t port, int64_t pid);
    // Closes the connection. Takes no lock: no other operation may run meanwhile.
    ~FrontendResponder();
    FrontendResponder(const FrontendResponder&) = delete;
    FrontendResponder& operator=(const FrontendResponder&) = delete;

    // From now on the callbacks go to `port` of the process `pid` (a `start`): ends a pause, and
    // the next connect or send closes a connection to another port or process and opens one to
    // this one.
    void target(int32_t port, int64_t pid);
    // No callback goes out until the next target (a `stop`): sends are skipped without a
    // failure, and the next disconnect closes the connection.
    void pause();
    // Opens the connection unless it is open or paused; a failure is traced and leaves it
    // closed (the next send tries again). Blocks up to the connect time-out; it does not wait
    // for the front end to accept. A connection is opened, by it or by a send, only while every
    // listener on the port is the target process's, and used only when that still holds once
    // it is made and its far end, if accepted yet, is the target process's: one that another
    // process's listener may have taken (a listener that took the port while the front end's
    // was gone) is closed before a byte is sent, with a line in "zavo.log".
    void connect();
    // Closes the connection while paused; a closed one stays closed.
    void disconnect();

    // Sessions: the callbacks of an OpenVPN session (startOpenVPN to stopOpenVPN) belong to it.
    // A sender names the session it belongs to (currentSession when its event reached the
    // daemon, or kAnySession); one whose session has been closed, or a later one opened, is
    // dropped and logged instead of sent, also while it waits for its turn.
    static const uint64_t kAnySession = UINT64_MAX;
    static const uint64_t kNoSession = UINT64_MAX - 1;
    // The session that events reaching the daemon now belong to; kNoSession between a
    // closeSession and the next openSession (before the first session: the daemon's start's).
    uint64_t currentSession();
    // A new session begins (startOpenVPN) unless one is open: a startOpenVPN while a session
    // runs, or the first one, continues it. Never blocks.
    void openSession();
    // The session ends (stopOpenVPN): from now on its senders are dropped. Never blocks.
    void closeSession();
    // Returns once no sender of a session that is no longer current is still to be answered:
    // each has had the front end's answer, or failed, or was dropped; or, when that takes longer
    // than kAnswerWait, once each has been written to the front end's connection (its answer
    // still awaited) or dropped. Blocks at most that long and then for the write of the call on
    // the wire.
    static constexpr std::chrono::milliseconds kAnswerWait{2000};
    void awaitClosedSessions();

    // One two-way callback each, blocking until the front end has answered. A closed connection
    // is opened first (once, with the connect time-out). A failure is written to "zavo.log"
    // with the callback's name and the reason and reaches the caller as the RPC library's
    // exception; after a transport or protocol failure (the front end gone, a time-out, a
    // malformed reply) the connection is closed, so a late reply can never be taken for the
    // answer to a later call, and the next send opens a new one. While paused nothing is sent
    // and nothing fails. sendAssignedIP traces a protocol or application failure itself and
    // returns normally. sendOvpnDisconnectOk, made while the front end's disconnectOpenVPN
    // waits, goes before every send still waiting for its turn: that request waits for the call
    // on the wire at most.
    // `session`: the session the callback belongs to (see currentSession).
    void sendOvpnStarted(uint64_t session = kAnySession);
    void sendOvpnConnected(uint64_t session = kAnySession);
    void sendOvpnDisconnectOk(uint64_t session = kAnySession);
    void sendOvpnTerminated(uint64_t session = kAnySession);
    void sendAuthenticationFailed(uint64_t session = kAnySession);
    void sendObfsCertError(uint64_t session = kAnySession);
    void sendAssignedIP(std::string ipAddress, uint64_t session = kAnySession);
    void sendTrafficStats(int32_t bytesIn, int32_t bytesOut, uint64_t session = kAnySession);
    void sendOvpnLogs(std::string message, uint64_t session = kAnySession);
    void sendOvpnRouteSet(std::string routeDetails, uint64_t session = kAnySession);
    void sendNoHost(uint64_t session = kAnySession);
    void sendOvpnDisconnected(uint64_t session = kAnySession);

private:
    // Waits for the sender's turn (`first`: before every sender still waiting), or until its
    // session is over; releases it.
    class Turn;
    // Makes one callback: `send` writes the call, `receive` reads the answer.
    template <class Send, class Receive>
    void call(const char* name, bool first, uint64_t session, Send&& send, Receive&& receive);
    // Whether a sender of `session` is to be dropped; turnMutex held.
    bool isStale(uint64_t session) const;
    // Whether `senders` counts none but those of the open session and of no session; turnMutex
    // held.
    bool onlyOpenSessionIn(const std::map<uint64_t, int>& senders) const;
    // The next ticket is served, skipping those whose senders were dropped; turnMutex held.
    void advanceTicket();
    // Moves a connection to the target port and opens it unless open; responder_mt held.
    void openAtTarget();
    // Closes a just opened connection unless every listener on its port is the target
    // process's and the far end, once accepted, is that process's (throws the transport's
    // not-open error then); responder_mt held.
    void verifyPeer(int64_t pid);
    // Closes the connection, logs `what` after the connection's address and throws the
    // transport's not-open error; responder_mt held.
    [[noreturn]] void refuseConnection(const std::string& what);

    fw_response::BackendResponseClient* client = nullptr;
    std::shared_ptr<apache::thrift::transport::TSocket> socket;
    std::atomic<int32_t> targetPort;
    std::atomic<int64_t> targetPid;
    int64_t connectedPid = 0;  // responder_mt; the process the open connection was checked for
    std::string lastRefusal;   // responder_mt; the connection refused last, logged once
    std::atomic<bool> paused{false};
    std::mutex turnMutex;
    std::condition_variable turnChanged;
    unsigned long nextTicket = 0;    // turnMutex; the ticket the next sender draws
    unsigned long servedTicket = 0;  // turnMutex; the ticket whose turn it is
    int firstWaiting = 0;            // turnMutex; senders that go first, still waiting
    bool onWire = false;             // turnMutex; a sender holds the turn

    std::set<unsigned long> abandonedTickets;  // turnMutex; drawn by senders that were dropped
    uint64_t session = 0;                      // turnMutex; counts every open and close
    bool sessionOpen = true;                   // turnMutex
    // turnMutex; senders of each session not yet written or dropped
    std::map<uint64_t, int> unwritten;
    // turnMutex; senders of each session not yet answered, failed or dropped
    std::map<uint64_t, int> unanswered;
};
