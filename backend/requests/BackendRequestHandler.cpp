#include "requests/BackendRequestHandler.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "Shutdown.h"
#include "api/ALogger.h"
#include "base/Utilities.h"
#include "gate/ConfigCheck.h"
#include "host/SocketMark.h"
#include "processes/ProcessManager.h"

using ostrel::api::AManager;
using ostrel::api::ENotificationTypes;

std::atomic<AManager*> manager{nullptr};
EngineFactory engineFactory{&AManager::CreateDefault, &AManager::ReleaseDefault};
boost::mutex mt;

namespace {

// A front-end callback whose failure (already in "zavo.log") is traced and dropped: the engine
// waits for nothing and the remaining steps of the event still run. False when it failed.
template <class Send>
bool tell(const char* operation, Send&& send) {
    try {
        send();
        return true;
    } catch (const std::exception& e) {
        traceDebug(std::string(operation) + ": " + e.what());
        printStack();
        return false;
    }
}

// Tells the front end (when it is there) and "zavo.log" what the gate found in a configuration,
// one line each: every refusal, before startOpenVPN answers false, or every option left out of
// what OpenVPN gets, before OpenVPN starts. After a call that failed (each may wait out the
// responder's time-outs) the rest go to the log only.
void tellReview(const ConfigReview& review, FrontendResponder* callbacks) {
    auto tellLine = [&callbacks](const std::string& line) {
        writeLog(line);
        if (callbacks != nullptr &&
            !tell("sendOvpnLogs", [&] { callbacks->sendOvpnLogs(line + "\r\n"); })) {
            callbacks = nullptr;
        }
    };
    for (const Refusal& refusal : review.refusals) {
        writeLog("Refused option: " + refusal.option);
        tellLine(describeRefusal(refusal));
    }
    for (const LeftOut& leftOut : review.leftOut) {
        tellLine(describeLeftOut(leftOut));
    }
}

// Overwrites a secret's bytes before letting it go, so that no copy of it is left in memory
// that the daemon gives back.
void wipe(std::string& secret) {
    if (!secret.empty()) {
        ::explicit_bzero(&secret[0], secret.size());
    }
    secret.clear();
}

// A copy of a secret, wiped when it goes.
struct WipedCopy {
    std::string text;
    WipedCopy() = default;
    WipedCopy(const WipedCopy&) = delete;
    WipedCopy& operator=(const WipedCopy&) = delete;
    ~WipedCopy() { wipe(text); }
};

// Runs its step when it goes out of scope, unless kept.
class UndoUnlessKept {
public:
    explicit UndoUnlessKept(std::function<void()> step) : undo(std::move(step)) {}
    ~UndoUnlessKept() {
        if (undo) {
            undo();
        }
    }
    UndoUnlessKept(const UndoUnlessKept&) = delete;
    UndoUnlessKept& operator=(const UndoUnlessKept&) = delete;
    void keep() { undo = nullptr; }

private:
    std::function<void()> undo;
};

}  // namespace

BackendRequestHandler::BackendRequestHandler() {
    networkEvents = std::make_unique<hostroutes::NetworkEvents>([this] { networkChanged(); });
}

BackendRequestHandler::~BackendRequestHandler() {
    // Its thread takes mt and reads the fields below.
    networkEvents.reset();
    // The proxy watcher reads the responder: it ends before the responder goes.
    obfsProxy.stop();
    delete responder.exchange(nullptr);
    // A look-up under way ends: the engine's thread waiting for its answer must not hold the
    // engine's release up.
    resolver.cancelBefore(UINT64_MAX);
    if (AManager* engine = manager.exchange(nullptr)) {
        {
            boost::lock_guard<boost::mutex> lock(mt);
            host.doPostDisconnect();
        }
        obfsProxy.stop();
        engineFactory.release(engine);
        ProcessManager::removeOvpnPidIfEnded();
    }
}

bool BackendRequestHandler::start(int32_t clientPort, int64_t frontEndPid) {
    // The request server has made every check that can refuse a start before this one runs, so
    // a refused start leaves the callbacks' port and the watched pid as they were.
    boost::lock_guard<boost::mutex> lock(mt);
    ostrel::api::ALogger::instance()->init(ostrel::api::ALogger::Debug,
                                           getWorkDirName() + workDirectory + "/log.txt");
    if (manager.load() == nullptr) {
        AManager* engine = engineFactory.create();
        engine->setCommandReceiver(nullptr);
        engine->subscribeOnTrafficStats(
            [this](int bytesIn, int bytesOut) { handleTrafficStats(bytesIn, bytesOut); });
        engine->subscribeOnStateChanges(
            [this](ENotificationTypes kind, const char* detail) { handleEvents(kind, detail); });
        engine->subscribeOnLogStreaming(
            [this](const char* line) { handleOvpnLogs(line == nullptr ? "" : line); });
        engine->setRemoteQueryHandler(
            [this](const ostrel::api::RemoteQuery& query) { return answerRemote(query); });
        manager = engine;
    }
    traceDebug("starting on port: " + std::to_string(clientPort));
    if (FrontendResponder* callbacks = responder.load()) {
        callbacks->target(clientPort, frontEndPid);
    } else {
        responder = new FrontendResponder(clientPort, frontEndPid);
    }
    std::thread(&BackendRequestHandler::doConnect, this).detach();
    return true;
}

void BackendRequestHandler::stop() {
    boost::lock_guard<boost::mutex> lock(mt);
    if (FrontendResponder* callbacks = responder.load()) {
        callbacks->pause();
    }
    std::thread(&BackendRequestHandler::doDisconnect, this).detach();
}

void BackendRequestHandler::doConnect() {
    if (FrontendResponder* callbacks = responder.load()) {
        callbacks->connect();
    }
}

void BackendRequestHandler::doDisconnect() {
    if (FrontendResponder* callbacks = responder.load()) {
        callbacks->disconnect();
    }
}

bool BackendRequestHandler::startOpenVPN(const fw_request::OvpnStartArgs& args) {
    writeRepeatedLog("startOpenVPN", "BackendRequestHandler::startOpenVPN");
    uint64_t claimed = 0;
    {
        boost::lock_guard<boost::mutex> lock(mt);
        // The session's OpenVPN runs, or is being started: this start would change its options
        // (the kill switch's among them) while its tunnel is up.
        if (!(sessionLive && startedSession == session.load())) {
            beginSession();
            claimed = startedSession = session.load();
        }
    }
    if (claimed == 0) {
        const std::string reason =
            "A session is running: its OpenVPN was started by an earlier startOpenVPN. Nothing "
            "was changed; call stopOpenVPN before starting another";
        writeRepeatedLog("startOpenVPN refused", "startOpenVPN refused: " + reason);
        if (FrontendResponder* callbacks = responder.load()) {
            tell("sendOvpnLogs", [&] { callbacks->sendOvpnLogs(reason + "\r\n"); });
        }
        return false;
    }
    // A start that fails leaves the session free for the next one.
    UndoUnlessKept unclaim([this, claimed] {
        boost::lock_guard<boost::mutex> lock(mt);
        if (startedSession == claimed) {
            startedSession = 0;
        }
    });
    if (FrontendResponder* callbacks = responder.load()) {
        callbacks->openSession();
    }
    isKillSwitch = args.isKillSwitch != 0;
    isForceDNSSetup = args.isForceDNSSetup != 0;
    isObfsProxy = args.isObfsProxy != 0;
    const ConfigReview review = reviewConfig(args.configText);
    if (!review.refusals.empty()) {
        tellReview(review, responder.load());
        return false;
    }
    {
        boost::lock_guard<boost::mutex> lock(mt);
        randomHostname = review.randomHostname;
        entryAddresses.clear();
        std::vector<filterrules::Network> outsideRoutes;
        for (const std::string& route : review.outsideRoutes) {
            const std::size_t slash = route.find('/');
            long long prefix = -1;
            filterrules::Network network;
            if (slash != std::string::npos &&
                parseDecimal(std::string_view(route).substr(slash + 1), 0, 128, prefix) &&
                filterrules::networkOf(route.substr(0, slash), static_cast<int>(prefix), network)) {
                outsideRoutes.push_back(network);
            }
        }
        host.configure(remoteHosts(review), review.routes, std::move(outsideRoutes));
    }
    AManager* engine = manager.load();
    if (engine == nullptr) {
        return false;
    }
    if (isObfsProxy &&
        !obfsProxy.start(args.obfsProxyHost, args.obfsProxyPort, args.obfsProxyCert)) {
        return false;
    }
    const std::string workDir = getWorkDirName();
    const std::string binary = workDir + ovpnBinary;
    boost::system::error_code error;
    if (!boost::filesystem::exists(binary, error)) {
        obfsProxy.stop();
        writeLog("No binary file: " + binary);
        return false;
    }
    const std::string engineDir = workDir + workDirectory;
    if (!boost::filesystem::exists(engineDir, error) &&
        !boost::filesystem::create_directories(engineDir, error)) {
        obfsProxy.stop();
        writeLog("Cannot create directory: " + engineDir);
        return false;
    }
    AManager::StartArguments startArguments;
    startArguments.workDir = engineDir;
    startArguments.openVpnPath = binary;
    startArguments.configText = openVpnText(args.configText, review);
    startArguments.isConfigRouting = isObfsProxy;
    // With the kill switch, OpenVPN's own look-ups would not pass it: the daemon answers for the
    // servers given by name.
    startArguments.isRemoteQueried = isKillSwitch && asksForServers(remoteHosts(review));
    // OpenVPN's own sockets pass the kill switch's packet filter wherever they go.
    startArguments.socketMark = kKillSwitchMark;
    tellReview(review, responder.load());
    try {
        engine->start(startArguments);
    } catch (const std::exception& e) {
        // OpenVPN's configuration file could not be written (a full disk) or OpenVPN not
        // launched: the answer is false, with the reason.
        obfsProxy.stop();
        const std::string reason = std::string("OpenVPN not started: ") + e.what();
        writeLog(reason);
        if (FrontendResponder* callbacks = responder.load()) {
            tell("sendOvpnLogs", [&] { callbacks->sendOvpnLogs(reason + "\r\n"); });
        }
        return false;
    }
    // An engine left without a process (its start failed): not a success.
    const int process = engine->id();
    if (process == 0) {
        obfsProxy.stop();
        return false;
    }
    unclaim.keep();
    {
        // The engine's own child: the tun device it holds open is the tunnel.
        boost::lock_guard<boost::mutex> lock(mt);
        host.setOpenVpnProcess(process);
    }
    return true;
}

bool BackendRequestHandler::connectOpenVPN(const std::string& userName,
                                           const std::string& password) {
    writeRepeatedLog("connectOpenVPN", "BackendRequestHandler::connectOpenVPN");
    AManager* engine = manager.load();
    if (engine == nullptr) {
        return false;
    }
    // OpenVPN would take a longer one in parts, and a part could run as a command of its own.
    if (!AManager::credentialsFit(userName, password)) {
        const std::string reason = "The user name or the password is longer than " +
                                   std::to_string(AManager::cMaxCredentialBytes) +
                                   " bytes, more than OpenVPN takes; nothing was sent";
        writeRepeatedLog("connectOpenVPN refused", "connectOpenVPN refused: " + reason);
        if (FrontendResponder* callbacks = responder.load()) {
            tell("sendOvpnLogs", [&] { callbacks->sendOvpnLogs(reason + "\r\n"); });
        }
        return false;
    }
    // Without the kill switch OpenVPN resolves its servers' names itself: their addresses now,
    // for the host routes to them it may leave behind, looked up before mt is taken.
    std::vector<std::string> names;
    uint64_t owner = 0;
    {
        boost::lock_guard<boost::mutex> lock(mt);
        owner = session.load();
        if (!isKillSwitch) {
            for (const std::string& remote : host.remotes()) {
                if (!isAddressText(remote)) {
                    names.push_back(remote);
                }
            }
        }
    }
    std::vector<std::string> nameAddresses;
    for (const std::string& name : names) {
        for (const std::string& address : resolver.resolve(name, AF_UNSPEC, owner)) {
            nameAddresses.push_back(address);
        }
    }
    {
        boost::lock_guard<boost::mutex> lock(mt);
        // Kept for OpenVPN asking again while it reconnects, for this session only.
        forgetCredentials();
        if (sessionLive) {
            sessionUserName = userName;
            sessionPassword = password;
            credentialsKept = true;
        }
        host.prepare(nameAddresses);
    }
    std::thread([engine, userName, password] {
        try {
            engine->connect(userName, password);
        } catch (...) {
            // The outcome reaches the front end as events only.
        }
    }).detach();
    return true;
}

bool BackendRequestHandler::disconnectOpenVPN() {
    writeRepeatedLog("disconnectOpenVPN", "BackendRequestHandler::disconnectOpenVPN");
    AManager* engine = manager.load();
    if (engine == nullptr) {
        return false;
    }
    engine->disconnect();
    if (FrontendResponder* callbacks = responder.load()) {
        callbacks->sendOvpnDisconnectOk();
    }
    return true;
}

bool BackendRequestHandler::stopOpenVPN() {
    writeRepeatedLog("stopOpenVPN", "BackendRequestHandler::stopOpenVPN");
    AManager* engine = manager.load();
    if (engine == nullptr) {
        return false;
    }
    bool restored = false;
    // From now on the session's events reach the front end no more; those already on their
    // way are written before the answer, or dropped.
    FrontendResponder* callbacks = responder.load();
    if (callbacks != nullptr) {
        callbacks->closeSession();
    }
    {
        boost::lock_guard<boost::mutex> lock(mt);
        endSession();
    }
    // OpenVPN ends first: what it replaced outside the tunnel and did not put back at its end
    // is then put back, and the kill switch holds until it has ended.
    engine->stop();
    ProcessManager::removeOvpnPidIfEnded();
    {
        boost::lock_guard<boost::mutex> lock(mt);
        host.doPostDisconnect();
        restored = !host.pending();
    }
    tellNotices();
    obfsProxy.stop();
    if (callbacks != nullptr) {
        callbacks->awaitClosedSessions();
    }
    return restored;
}

void BackendRequestHandler::handleTrafficStats(int bytesIn, int bytesOut) {
    if (FrontendResponder* callbacks = responder.load()) {
        const uint64_t of = callbacks->currentSession();
        if (isOfOpenSession(of, "traffic")) {
            tell("sendTrafficStats", [&] { callbacks->sendTrafficStats(bytesIn, bytesOut, of); });
        }
    }
}

void BackendRequestHandler::handleOvpnLogs(std::string line) {
    writeOvpnLog(line);
    // The server OpenVPN tries or talks to stays reachable through the kill switch.
    const std::string server = linkRemoteOf(line);
    if (!server.empty()) {
        boost::lock_guard<boost::mutex> lock(mt);
        if (sessionLive && !sessionConnected &&
            std::find(triedServers.begin(), triedServers.end(), server) == triedServers.end()) {
            triedServers.push_back(server);
        }
        if (isKillSwitch && sessionLive) {
            host.serverTried(server);
        }
    }
    const std::string routeAdded = routeAddOf(line);
    if (!routeAdded.empty() || isRouteAddFailure(line)) {
        boost::lock_guard<boost::mutex> lock(mt);
        if (!routeAdded.empty()) {
            lastRouteAdd = routeAdded;
        } else if (sessionLive && !lastRouteAdd.empty()) {
            notice("OpenVPN could not add the route " + lastRouteAdd +
                   ": the tunnel runs without it");
        }
    }
    if (!server.empty() || !routeAdded.empty() || isRouteAddFailure(line)) {
        tellNotices();
    }
    if (FrontendResponder* callbacks = responder.load()) {
        const uint64_t of = callbacks->currentSession();
        if (isOfOpenSession(of, "OpenVPN output line")) {
            tell("sendOvpnLogs", [&] { callbacks->sendOvpnLogs(line, of); });
        }
    }
}

bool BackendRequestHandler::isOfOpenSession(uint64_t callbackSession, const char* what) {
    if (callbackSession != FrontendResponder::kNoSession) {
        return true;
    }
    writeLog(std::string("Dropped ") + what + ": its session has ended (stopOpenVPN)");
    return false;
}

void BackendRequestHandler::handleEvents(ENotificationTypes kind, const char* detail) {
    // Before waiting for mt: a stop that holds it meanwhile ends the session this event is of.
    const uint64_t eventSession = session.load();
    try {
        const std::string text = detail == nullptr ? "" : detail;
        const std::string line =
            "event type: " + std::to_string(static_cast<int>(kind)) + " details: " + text;
        traceDebug(line);
        writeLog(line);
        FrontendResponder* callbacks = responder.load();
        if (callbacks == nullptr) {
            traceDebug("BackendRequestHandler::handleEvents: responder is missed!");
            return;
        }
        const uint64_t callbackSession = callbacks->currentSession();
        if (!isOfOpenSession(callbackSession, "event")) {
            return;
        }
        reactTo(kind, detail != nullptr, text, eventSession, callbackSession);
    } catch (const std::exception& e) {
        // An engine thread must not end the daemon.
        traceDebug(std::string("BackendRequestHandler::handleEvents: ") + e.what());
    }
}

void BackendRequestHandler::beginSession() {
    ++session;
    sessionLive = true;
    sessionConnected = false;
    triedServers.clear();
}

void BackendRequestHandler::endSession() {
    ++session;
    sessionLive = false;
    // Its look-ups end: OpenVPN is told at once, and nothing waits for a resolver.
    resolver.cancelBefore(session.load());
    forgetCredentials();
}

void BackendRequestHandler::forgetCredentials() {
    wipe(sessionUserName);
    wipe(sessionPassword);
    credentialsKept = false;
}

void BackendRequestHandler::giveCredentialsAgain(uint64_t eventSession) {
    WipedCopy userName;
    WipedCopy password;
    bool kept = false;
    whileCurrent(eventSession, [&] {
        kept = credentialsKept;
        if (kept) {
            userName.text = sessionUserName;
            password.text = sessionPassword;
        } else {
            notice(
                "OpenVPN asks for the user name and password again, and the session has none to "
                "give (none was taken, or the server refused them): call stopOpenVPN");
        }
    });
    AManager* engine = manager.load();
    if (kept && engine != nullptr) {
        writeLog("OpenVPN asks for the credentials again: the session's are given");
        engine->reAuthorize(userName.text, password.text);
    }
}

void BackendRequestHandler::openVpnEnded(uint64_t eventSession, uint64_t of) {
    // With the kill switch on, nothing leaves in the clear until the user stops.
    const bool current = whileCurrent(eventSession, [this] {
        if (!sessionConnected && !triedServers.empty()) {
            std::string tried;
            for (const std::string& server : triedServers) {
                tried += (tried.empty() ? "" : ", ") + server;
            }
            notice("OpenVPN ended before the tunnel came up; the servers it tried: " + tried);
        }
        endSession();
        host.openVpnEnded();
    });
    // The proxy of a later session is not this event's to stop.
    if (current) {
        obfsProxy.stop();
    }
    // Why it ended goes before the end.
    tellNotices();
    FrontendResponder* callbacks = responder.load();
    tell("sendOvpnTerminated", [&] { callbacks->sendOvpnTerminated(of); });
}

void BackendRequestHandler::unansweredRequest(const std::string& detail, uint64_t eventSession,
                                              uint64_t of) {
    FrontendResponder* callbacks = responder.load();
    const std::string challenge = ostrel::api::cStaticChallengeDetail;
    if (detail.compare(0, challenge.size(), challenge) == 0) {
        // "SC:" ECHO "," QUESTION
        const size_t comma = detail.find(',', challenge.size());
        const std::string echo = comma == std::string::npos
                                     ? "0"
                                     : detail.substr(challenge.size(), comma - challenge.size());
        const std::string question = comma == std::string::npos ? "" : detail.substr(comma + 1);
        whileCurrent(eventSession, [&] {
            notice("Static challenge (echo " + echo + "): " + question);
            notice(
                "The server asks for a response besides the password: call connectOpenVPN with "
                "the password as SCRV1:<base64 of the password>:<base64 of the response>");
        });
        tellNotices();
        tell("sendAuthenticationFailed", [&] { callbacks->sendAuthenticationFailed(of); });
        return;
    }
    {
        // Told also when OpenVPN's end was heard first: it is why the session ended.
        boost::lock_guard<boost::mutex> lock(mt);
        if (detail == "Private Key") {
            notice(
                "The private key is encrypted: give the configuration a key without a "
                "passphrase");
        } else {
            notice("OpenVPN asks for the '" + detail +
                   "' password, which the daemon cannot give: give the configuration what it "
                   "needs without one");
        }
    }
    // The engine has told OpenVPN to end.
    openVpnEnded(eventSession, of);
}

ostrel::api::RemoteAnswer BackendRequestHandler::answerRemote(
    const ostrel::api::RemoteQuery& query) {
    // Before waiting for mt: a stop that holds it meanwhile ends the session this query is of.
    const uint64_t querySession = session.load();
    const std::string entry = query.host + "," + query.port + "," + query.protocol;
    std::string address;
    std::string name;
    {
        boost::lock_guard<boost::mutex> lock(mt);
        if (!isKillSwitch || !isCurrent(querySession)) {
            return ostrel::api::RemoteAnswer::accept();
        }
        if (isAddressText(query.host)) {
            host.serverTried(query.host);
        } else {
            EntryAddresses& known = entryAddresses[entry];
            if (known.next < known.addresses.size()) {
                address = known.addresses[known.next++];
            } else {
                name = randomHostname ? withRandomLabel(query.host) : query.host;
            }
        }
    }
    if (isAddressText(query.host)) {
        tellNotices();
        return ostrel::api::RemoteAnswer::accept();
    }
    std::vector<std::string> found;
    if (address.empty()) {
        // OpenVPN's protocol names the family it takes: "udp4", "tcp6-client", ...
        const int family = query.protocol.find('4') != std::string::npos   ? AF_INET
                           : query.protocol.find('6') != std::string::npos ? AF_INET6
                                                                           : AF_UNSPEC;
        found = resolver.resolve(name, family, querySession);
    }
    {
        boost::lock_guard<boost::mutex> lock(mt);
        if (!isCurrent(querySession)) {
            return ostrel::api::RemoteAnswer::accept();
        }
        if (address.empty()) {
            EntryAddresses& known = entryAddresses[entry];
            known.addresses = found;
            known.next = 0;
            if (found.empty()) {
                writeLog("The server " + query.host +
                         " could not be resolved: OpenVPN is left to try it itself");
                return ostrel::api::RemoteAnswer::accept();
            }
            address = known.addresses[known.next++];
        }
        // Reachable before OpenVPN tries it.
        host.serverTried(address);
        writeLog("OpenVPN asks for " + query.host + " port " + query.port + ": " + address);
    }
    tellNotices();
    return ostrel::api::RemoteAnswer::modify(address, query.port);
}

bool BackendRequestHandler::isCurrent(uint64_t eventSession) const {
    if (sessionLive && eventSession == session.load()) {
        return true;
    }
    writeLog("The event is of a session that has ended: the host is left as it is");
    return false;
}

bool BackendRequestHandler::whileCurrent(uint64_t eventSession, const std::function<void()>& step) {
    boost::lock_guard<boost::mutex> lock(mt);
    if (!isCurrent(eventSession)) {
        return false;
    }
    step();
    return true;
}

void BackendRequestHandler::reactTo(ENotificationTypes kind, bool hasDetail,
                                    const std::string& detail, uint64_t eventSession, uint64_t of) {
    // The host steps hold mt; the front end is called without it, so no request ever waits
    // for the front end's answer to an event.
    FrontendResponder* callbacks = responder.load();
    switch (kind) {
        case ostrel::api::OvpnProcessStarted: {
            // The pid file first: it must not depend on the front end answering.
            int64_t pid = 0;
            if (ProcessManager::parsePid(detail, pid)) {
                ProcessManager::saveOvpnPid(pid);
            }
            tell("sendOvpnStarted", [&] { callbacks->sendOvpnStarted(of); });
            break;
        }
        case ostrel::api::OvpnProcessExited:
            // Whichever session it was of: the pid file must not outlive its process.
            ProcessManager::removeOvpnPidIfEnded();
            [[fallthrough]];
        case ostrel::api::MgmtConnectionError:
            openVpnEnded(eventSession, of);
            break;
        case ostrel::api::MgmtConnected:
            tell("sendOvpnConnected", [&] { callbacks->sendOvpnConnected(of); });
            break;
        case ostrel::api::RouteAddExists:
            if (hasDetail) {
                whileCurrent(eventSession, [&] { host.cacheRoute(detail); });
                tell("sendOvpnRouteSet", [&] { callbacks->sendOvpnRouteSet(detail, of); });
            }
            break;
        case ostrel::api::RouteAdded:
            if (hasDetail) {
                whileCurrent(eventSession, [&] { host.routeAdded(detail); });
            }
            break;
        case ostrel::api::TunnelIpAssigned:
            if (hasDetail) {
                whileCurrent(eventSession, [&] {
                    sessionConnected = true;
                    host.tunnelAssigned(detail);
                });
                tell("sendAssignedIP", [&] { callbacks->sendAssignedIP(detail, of); });
                boost::lock_guard<boost::mutex> lock(mt);
                // Not when the connection ended while the front end was being told.
                if (host.isTunnelUp() && isCurrent(eventSession)) {
                    host.applyPushedDns();
                }
            }
            break;
        case ostrel::api::AuthenticationFailed:
            tell("sendAuthenticationFailed", [&] { callbacks->sendAuthenticationFailed(of); });
            break;
        case ostrel::api::Reconnected: {
            // The tunnel is up again: the same host steps and onAssignedIP as when it first came
            // up. Without an address the tunnel keeps the one it had.
            std::string address = detail;
            if (address.empty()) {
                address = host.assignedAddress();
            }
            reactTo(ostrel::api::TunnelIpAssigned, true, address, eventSession, of);
            return;
        }
        case ostrel::api::ReconnectAuthFailed:
            // Not given again: OpenVPN would ask for them and be refused over and over.
            whileCurrent(eventSession, [this] { forgetCredentials(); });
            tell("sendAuthenticationFailed", [&] { callbacks->sendAuthenticationFailed(of); });
            break;
        case ostrel::api::CredentialsRequested:
            if (detail.empty()) {
                giveCredentialsAgain(eventSession);
            } else {
                unansweredRequest(detail, eventSession, of);
            }
            break;
        case ostrel::api::HostResolveFailed:
            tell("sendNoHost", [&] { callbacks->sendNoHost(of); });
            break;
        case ostrel::api::DnsServersPushed:
            if (hasDetail) {
                whileCurrent(eventSession, [&] { host.dnsServersPushed(detail); });
            }
            break;
        case ostrel::api::ConnectionLost:
            tell("sendOvpnDisconnected", [&] { callbacks->sendOvpnDisconnected(of); });
            break;
        case ostrel::api::GatewayPushed:
            if (hasDetail) {
                whileCurrent(eventSession, [&] { host.gatewayPushed(detail); });
            }
            break;
        default:
            break;
    }
    tellNotices();
}

bool BackendRequestHandler::isConnectionUp(const char* request) const {
    if (sessionLive && host.isTunnelUp()) {
        return true;
    }
    writeLog(std::string(request) + " refused: no connection of the session is up");
    return false;
}

bool BackendRequestHandler::setRoutes(const std::vector<fw_request::RouteInfo>& routes) {
    boost::lock_guard<boost::mutex> lock(mt);
    return isConnectionUp("setRoutes") && host.setRoutes(routes);
}

bool BackendRequestHandler::removeRoutes(const std::vector<fw_request::RouteInfo>& routes) {
    boost::lock_guard<boost::mutex> lock(mt);
    return isConnectionUp("removeRoutes") && host.removeRoutes(routes);
}

bool BackendRequestHandler::setDNSAddresses(const std::string& dnsAddresses) {
    boost::lock_guard<boost::mutex> lock(mt);
    return isConnectionUp("setDNSAddresses") && host.forceDnsServers(dnsAddresses);
}

bool BackendRequestHandler::removeDNSAddresses(const std::string&) {
    boost::lock_guard<boost::mutex> lock(mt);
    return isConnectionUp("removeDNSAddresses") && host.removeDNSAddresses();
}

void BackendRequestHandler::networkChanged() {
    {
        boost::lock_guard<boost::mutex> lock(mt);
        host.networkChanged();
    }
    tellNotices();
}

void BackendRequestHandler::notice(const std::string& text) { host.notice(text); }

void BackendRequestHandler::tellNotices() {
    std::vector<std::string> lines;
    {
        boost::lock_guard<boost::mutex> lock(mt);
        lines = host.takeNotices();
    }
    FrontendResponder* callbacks = responder.load();
    for (const std::string& line : lines) {
        if (callbacks != nullptr) {
            try {
                // Ended as OpenVPN's own lines are.
                callbacks->sendOvpnLogs(line + "\r\n");
            } catch (const std::exception& e) {
                traceDebug(std::string("sendOvpnLogs: ") + e.what());
            }
        }
    }
}

void BackendRequestHandler::shutDown(const std::string& why) {
    static std::once_flag once;
    std::call_once(once, [&] {
        flushRepeatedLog();
        writeLog("Ending the daemon: " + why);
        {
            boost::lock_guard<boost::mutex> lock(mt);
            endSession();
        }
        // OpenVPN first, as stopOpenVPN does.
        if (ostrel::api::AManager* engine = manager.load()) {
            engine->stop();
            ProcessManager::removeOvpnPidIfEnded();
        }
        bool restored = false;
        {
            boost::lock_guard<boost::mutex> lock(mt);
            host.doPostDisconnect();
            restored = !host.pending();
        }
        obfsProxy.stop();
        removeTemporaryFiles();
        writeLog(restored ? "Ended: the host's network is put back"
                          : "Ended: the host's network is not all put back; what is left stays "
                            "in the journal, put back at the next start");
        // Exit-time destructors would run under threads that still use what they destroy.
        _exit(0);
    });
    // Another thread is ending the process.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
