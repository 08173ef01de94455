#pragma once

#include <atomic>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/AManager.h"
#include "base/Utilities.h"
#include "host/HostJournal.h"
#include "host/HostNetwork.h"
#include "host/HostRoutes.h"
#include "host/HostSession.h"
#include "host/NameResolver.h"
#include "processes/ObfsProxy.h"
#include "request/BackendRequest.h"
#include "requests/FrontendResponder.h"

// The engine, created by the first start and released only by the handler's destructor.
extern std::atomic<ostrel::api::AManager*> manager;
// How the handler makes that engine and hands it back: the engine's own CreateDefault and
// ReleaseDefault. Constant-initialised, so nothing can change it from outside the process; a
// test build of the daemon links a unit that puts its own engine here before main runs.
struct EngineFactory {
    ostrel::api::AManager* (*create)();
    void (*release)(ostrel::api::AManager*);
};
extern EngineFactory engineFactory;
// Serialises start, stop and the host-network steps of the requests and the engine callbacks.
// Never held while the front end is called: neither taken while holding responder_mt nor held
// while taking it.
extern boost::mutex mt;

// The daemon's BackendRequest service: one instance shared by every request connection.
// start and stop hold mt for their whole call; the OpenVPN control requests may run on any
// connection's thread at the same time as each other and as the engine callbacks (the engine's
// manager serialises its operations).
//
// Front-end callbacks: the responder's sends take responder_mt only, with neither mt nor
// network_mt held, so a slow front end (each call has its time-outs) delays the other
// callbacks and disconnectOpenVPN's own callback (which goes before the queued ones), never a
// request's host step or start and stop; stopOpenVPN waits only until the call on the wire has
// been written (its session's queued ones are dropped). An engine callback holds mt for its host
// steps, releases it, then calls the front end.
//
// Host network state, in `host` (HostSession.h): connectOpenVPN (preparing), stopOpenVPN,
// shutDown and the destructor (restoring) take mt around their host step, as the engine
// callbacks and the network watcher hold it around theirs, so the steps never overlap; every
// field of the host session is read and written with mt held, and so are the handler's own
// session fields below (obfsProxyHost and obfsProxyPort included, which the host session reads
// through the handler). The route and DNS requests hold mt for their whole call; the daemon's
// own route and DNS steps they share (HostSession::addRoutes, forceDnsServers) are also called
// from under mt (a callback applying pushed DNS, the steps), so they never take mt: the fields
// they read (the default adapter, its DNS servers, the tunnel's index) are written with the host
// session's network_mt held as well and read by them under network_mt alone, copied out before
// any library call; so is the assigned address the Reconnected event reads without mt. Lock
// order mt, network_mt; responder_mt is taken with neither held; network_mt is held only around
// those copies and writes, never while calling the responder or the library. The option flags
// are atomic.
//
// Look-ups of the servers' names (NameResolver, which may wait seconds for a resolver) run with
// no lock held: answerRemote and connectOpenVPN take mt only before and after them. The end of a
// session (endSession, mt held) cancels its look-ups, which take only the resolver's own mutex.
//
// The obfs4 proxy (ObfsProxyRunner, ObfsProxy.h) is started and stopped under the runner's own
// mutex, taken after mt when the caller holds mt and never while holding responder_mt; the
// runner records the proxy's host and port through a sink that takes mt before the runner's
// mutex, never inside it. The proxy watcher takes neither mt nor the runner's mutex, only
// responder_mt inside sendObfsCertError, and is interrupted and joined before the proxy is
// killed, so it never outlives the handler.
class BackendRequestHandler : virtual public fw_request::BackendRequestIf {
public:
    // Starts the watcher of the host's network events (see networkChanged).
    BackendRequestHandler();
    // Closes the callback connection and, when the engine exists, releases it (OpenVPN keeps
    // running). Main thread, after the server has ended.
    ~BackendRequestHandler() override;
    BackendRequestHandler(const BackendRequestHandler&) = delete;
    BackendRequestHandler& operator=(const BackendRequestHandler&) = delete;

    // Configures the engine's logger, creates the engine and the responder once, sends the
    // callbacks to `clientPort` of the process `clientPid` from now on, and opens the callback
    // connection on a detached thread after returning. Always true. Holds mt. Who may start, and
    // the front end's end, are the session owner's (SessionOwner.h).
    bool start(int32_t clientPort, int64_t clientPid) override;
    // No callback is sent until the next start; the connection is closed on a detached thread
    // after returning. Holds mt.
    void stop() override;

    // Starts OpenVPN with the configuration, behind the obfs4 proxy when asked; false when a
    // refused option is present, the engine does not exist yet, the proxy cannot be started,
    // "veskbinary" is missing, "out" cannot be created or the engine launched nothing (the
    // proxy is stopped again on the later failures). Blocks until OpenVPN runs. During a
    // session whose OpenVPN it started (until stopOpenVPN or that OpenVPN's end) it changes
    // nothing, options included, and answers false, telling the front end why (onOvpnLogs).
    bool startOpenVPN(const fw_request::OvpnStartArgs& ovpnStartArgs) override;
    // Logs in on a detached thread; true at once when the engine exists. The outcome arrives
    // as callbacks. Within a session the credentials are kept for OpenVPN asking again.
    bool connectOpenVPN(const std::string& userName, const std::string& password) override;
    // Leaves the management interface and calls onOvpnDisconnectedOk, blocking until the
    // front end has answered it.
    bool disconnectOpenVPN() override;
    // Ends OpenVPN; blocks until it has exited. False when the engine does not exist, or when a
    // change the daemon made on the host could not be put back yet: it stays recorded and is
    // retried when the network changes (the front end is told "Host not yet restored").
    // The session's callbacks end with it: the answer comes after each of them has been written
    // to the front end or dropped (a callback whose answer the front end still owes does not hold
    // it up), and none follows it.
    bool stopOpenVPN() override;
    // Route and DNS requests of the session's owner (SessionOwner.h), for its connection: each
    // false, changing nothing, unless a session runs with its tunnel up. Each holds mt; blocks on
    // the routing table's system calls. A route whose texts are not dotted IPv4 addresses (and a
    // decimal metric) is refused before the table sees it and only makes the result false.
    // Every route added and removed is recorded in the journal before the change and undone at
    // the end of the connection (or at the next start after a crash), as the daemon's own.
    // Every route added goes through the interface the kernel reaches its gateway on, with its
    // metric (0 when it names none), in place of one of the same destination, mask and metric;
    // only while the tunnel's device is known. A route needs a gateway, and the host must have no
    // route of its own to its destination via it (it would be removed with the added one).
    bool setRoutes(const std::vector<fw_request::RouteInfo>& routes) override;
    // Every listed route through a gateway removed (with a gateway only the entries through
    // it); metrics are not used. A route of the host comes back at the end; one the session
    // added does not.
    bool removeRoutes(const std::vector<fw_request::RouteInfo>& routes) override;
    // Makes the comma-separated list the DNS servers of the adapter of the default route.
    bool setDNSAddresses(const std::string& dnsAddresses) override;
    // Ignores its argument: puts back the servers remembered when the connection was prepared.
    bool removeDNSAddresses(const std::string& dnsAddresses) override;

    // Engine subscribers; each holds mt around its host steps only and drops every failure of
    // a front-end callback (the responder logs it). Engine threads. Only a null detail is
    // ignored by the events that use one; an empty one is acted on. The tunnel up again
    // (Reconnected) is reported as its first coming up, with the address it had when the
    // event names none.
    void handleTrafficStats(int bytesIn, int bytesOut);
    void handleEvents(ostrel::api::ENotificationTypes kind, const char* detail);
    void handleOvpnLogs(std::string line);

    // Ends the daemon in order (a termination signal, the front end gone): ends the session,
    // puts the host back as stopOpenVPN does, ends OpenVPN and the obfs4 proxy, removes the
    // temporary files, logs whether the host is all put back and exits the process with status 0.
    // Only the first call does this; a later one, on another thread, waits for that exit. Any
    // thread that holds no lock.
    [[noreturn]] void shutDown(const std::string& why);

private:
    void doConnect();
    void doDisconnect();
    // Whether a session runs with its tunnel up, logging the refusal of `request` when not. mt
    // held.
    bool isConnectionUp(const char* request) const;
    // Reacts to one event; called by handleEvents with a responder present and no lock held.
    // An event of a session that has ended (counted `eventSession`, see below; OpenVPN's end
    // ends it) changes nothing on the host and no field of the connection; its callbacks go to
    // the front end as the callbacks of the responder's session `of` until stopOpenVPN.
    void reactTo(ostrel::api::ENotificationTypes kind, bool hasDetail, const std::string& detail,
                 uint64_t eventSession, uint64_t of);
    // Whether a callback that reached the daemon in the responder's session `callbackSession`
    // may go to the front end: not after stopOpenVPN (until the next startOpenVPN). Logs the
    // drop of `what`.
    static bool isOfOpenSession(uint64_t callbackSession, const char* what);
    // A session runs from startOpenVPN to stopOpenVPN, the end of its OpenVPN or the daemon's
    // end; each begin and end counts one more. mt held.
    void beginSession();
    void endSession();
    // Wipes the session's credentials; mt held.
    void forgetCredentials();
    // OpenVPN asks for the credentials again while it reconnects: gives it the session's through
    // the engine's reAuthorize, or, with none kept, tells the front end (onOvpnLogs). No lock
    // held; takes mt briefly, then calls the engine without it.
    void giveCredentialsAgain(uint64_t eventSession);
    // OpenVPN asks, during the login, for what the session has not got (the engine's detail of
    // CredentialsRequested): the passphrase of an encrypted private key (the engine has told
    // OpenVPN to end: the front end is told why, and the session ends as at OpenVPN's end), or
    // the response to a static challenge (the front end is told the question and how to answer
    // it, then onAuthenticationFailed). No lock held.
    void unansweredRequest(const std::string& detail, uint64_t eventSession, uint64_t of);
    // OpenVPN or the link to it has ended: the session ends (the kill switch holds, or the host
    // is put back, and the proxy stops), the front end is told the notices, among them which
    // servers OpenVPN tried when the tunnel never came up, then onOvpnTerminated. No lock held.
    void openVpnEnded(uint64_t eventSession, uint64_t of);
    // OpenVPN asks about the server it is about to try (an entry of its list: a `remote` line or
    // a <connection> block's), and waits for the answer. With the kill switch on, the daemon
    // resolves a name itself (NameResolver: marked sockets, which the kill switch lets pass;
    // without mt) and answers with one of its addresses, "remote MOD ADDRESS PORT", so that
    // OpenVPN needs no look-up of its own; an address is taken as it is (Accept). The address
    // answered is kept reachable through the network the host is on now (KillSwitch::tries)
    // before the answer goes. Successive queries for one entry move on through the addresses its
    // name gave, in the resolver's order, as OpenVPN moves through them itself; after the last,
    // the name is looked up again. A name the resolver cannot give, a session that has ended
    // meanwhile and the kill switch off are answered Accept at once (OpenVPN goes on as without
    // the daemon). Engine thread; no lock held; takes mt briefly, twice at most.
    ostrel::api::RemoteAnswer answerRemote(const ostrel::api::RemoteQuery& query);
    // Whether the session counted `eventSession` still runs, logging when it does not. mt held.
    bool isCurrent(uint64_t eventSession) const;
    // Runs `step` with mt held when the session counted `eventSession` still runs; whether it
    // ran. No lock held.
    bool whileCurrent(uint64_t eventSession, const std::function<void()>& step);

    // The watcher's call after a burst of network events: the session's host steps keep the
    // kill switch's hold, or, with no session changing the host, retry what could not be put
    // back; then the notices go to the front end. No lock held.
    void networkChanged();
    // A line for the daemon log and the front end (onOvpnLogs, sent by tellNotices); mt held.
    void notice(const std::string& text);
    // Sends the notices gathered; takes mt briefly, calls the front end without it.
    void tellNotices();

    std::atomic<FrontendResponder*> responder{nullptr};
    // The obfs4 proxy's server, set once the proxy runner has checked them (mt).
    std::string obfsProxyHost;
    int obfsProxyPort = 0;
    // Whether the session's tunnel has come up; the server addresses OpenVPN tried until then,
    // each once (mt).
    bool sessionConnected = false;
    std::vector<std::string> triedServers;
    // The session counter, read by an engine callback before it waits for mt; whether the
    // session it counts runs (mt).
    std::atomic<uint64_t> session{0};
    bool sessionLive = false;
    // The session whose startOpenVPN started its OpenVPN or is starting it (mt); 0: none. A
    // second startOpenVPN during that session is refused.
    uint64_t startedSession = 0;
    // The credentials of the session's latest connectOpenVPN, given again when OpenVPN asks for
    // them while reconnecting (mt). Only in memory: wiped when the session ends, at the next
    // connectOpenVPN and once the server refused them at a reconnect; never logged.
    std::string sessionUserName;
    std::string sessionPassword;
    bool credentialsKept = false;
    // The obfs4 proxy, started by startOpenVPN when isObfsProxy is set and stopped with the
    // session: its host and port are recorded here (mt) once checked; why it was refused goes to
    // the front end as OpenVPN's log lines, its end on its own as onObfsCertError.
    ObfsProxyRunner obfsProxy{
        ObfsProxyRunner::Sinks{[this](const std::string& host, int32_t port) {
                                   boost::lock_guard<boost::mutex> lock(mt);
                                   obfsProxyHost = host;
                                   obfsProxyPort = port;
                               },
                               [this](const std::string& line) {
                                   if (FrontendResponder* callbacks = responder.load()) {
                                       callbacks->sendOvpnLogs(line + "\r\n");
                                   }
                               },
                               [this] {
                                   if (FrontendResponder* callbacks = responder.load()) {
                                       callbacks->sendObfsCertError();
                                   }
                               }}};
    std::atomic<bool> isKillSwitch{false};
    std::atomic<bool> isObfsProxy{false};
    std::atomic<bool> isForceDNSSetup{false};
    // Whether the latest start's configuration has OpenVPN put a random label in front of each
    // name it resolves (mt).
    bool randomHostname = false;
    // For each entry OpenVPN asked about ("host,port,protocol" as it names it), the addresses its
    // name gave at its latest look-up and the next one to answer (mt); emptied by each start.
    struct EntryAddresses {
        std::vector<std::string> addresses;
        std::size_t next = 0;
    };
    std::map<std::string, EntryAddresses> entryAddresses;
    // The daemon's own look-ups of the servers' names; each belongs to a session and ends with it.
    NameResolver resolver;
    // The route OpenVPN's output named last as being added (mt), told when it reports it failed.
    std::string lastRouteAdd;
    // Every change on the host not yet put back, also in the journal file. Thread-safe.
    HostJournal journal{getWorkDirName()};
    // The session's host steps over the kernel's table, the network library, the journal and
    // nftables; their state is read and written with mt held (HostSession.h), the copies the
    // route and DNS requests read under its own network_mt.
    HostSession host{kernelRouteTable(),
                     librarySettings(),
                     networkLibrary(),
                     journal,
                     runNftables,
                     hostAddresses,
                     HostOptions{isKillSwitch, isObfsProxy, isForceDNSSetup},
                     [this] {
                         return filterrules::ServerPort{obfsProxyHost, obfsProxyPort};
                     }};
    // Last: its thread calls networkChanged until the destructor stops it first.
    std::unique_ptr<hostroutes::NetworkEvents> networkEvents;
};
