#include "RequestServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "PeerCheck.h"
#include "ProcessManager.h"
#include "ProtocolLimits.h"
#include "Utilities.h"

using apache::thrift::TConnectionInfo;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

const char* const kSettingsFile = "/quillon.conf";

namespace {

// Anyone who can reach the port can make the root daemon start OpenVPN: loopback only.
const char* const kListenAddress = "127.0.0.1";
const auto kAcceptRetryDelay = std::chrono::milliseconds(100);

void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// The listening socket and the library's interrupt socket pairs are made without the flag.
void setCloseOnExecOnAll() {
    DIR* entries = ::opendir("/proc/self/fd");
    if (entries == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > STDERR_FILENO && fd != ::dirfd(entries)) {
            setCloseOnExec(fd);
        }
    }
    ::closedir(entries);
}

// A request connection and the user at its other end, as the accept found them.
class PeerSocket : public TSocket {
public:
    PeerSocket(int fd, bool allowed, uid_t uid) : TSocket(fd), allowed(allowed), uid(uid) {}
    PeerSocket(int fd, const std::shared_ptr<int>& interrupt, bool allowed, uid_t uid)
        : TSocket(fd, interrupt), allowed(allowed), uid(uid) {}

    const bool allowed;  // root or a member of the group
    const uid_t uid;     // meaningful when allowed
};

// The listening socket: hands over only connections of root and the group's members, and
// outlives failing accepts.
class RequestSocket : public TServerSocket {
public:
    RequestSocket(int port, std::string group)
        : TServerSocket(kListenAddress, port), group(std::move(group)) {}

    void listen() override {
        TServerSocket::listen();
        setCloseOnExecOnAll();
    }

protected:
    std::shared_ptr<TTransport> acceptImpl() override {
        bool failing = false;
        for (;;) {
            std::shared_ptr<TTransport> client;
            try {
                client = TServerSocket::acceptImpl();
            } catch (const TTransportException& e) {
                // Interrupted or closed: the server is stopping.
                if (e.getType() == TTransportException::INTERRUPTED ||
                    e.getType() == TTransportException::NOT_OPEN) {
                    throw;
                }
                if (!failing) {
                    writeLog(std::string("Accepting a request connection failed: ") + e.what());
                    failing = true;
                }
                std::this_thread::sleep_for(kAcceptRetryDelay);
                continue;
            }
            failing = false;
            const auto peer = std::static_pointer_cast<PeerSocket>(client);
            if (peer->allowed) {
                return client;
            }
            peer->close();
        }
    }

    std::shared_ptr<TSocket> createSocket(int fd) override {
        setCloseOnExec(fd);
        uid_t uid = 0;
        const bool known = connectionPeerUid(fd, uid);
        const bool allowed = known && mayUseDaemon(uid, group);
        if (!allowed) {
            logRefusal(known ? "uid " + std::to_string(uid) : "a peer without a socket owner");
        }
        if (interruptableChildren_) {
            return std::make_shared<PeerSocket>(fd, pChildInterruptSockReader_, allowed, uid);
        }
        return std::make_shared<PeerSocket>(fd, allowed, uid);
    }

private:
    // At most one line a second, so that a flood of refused connections cannot fill the disk.
    void logRefusal(const std::string& who) {
        const auto now = std::chrono::steady_clock::now();
        if (lastRefusalLine.time_since_epoch().count() != 0 &&
            now - lastRefusalLine < std::chrono::seconds(1)) {
            ++unlogged;
            return;
        }
        std::string line = "Refused a request connection of " + who;
        if (unlogged > 0) {
            line += " (" + std::to_string(unlogged) + " more refused before, not logged)";
        }
        writeLog(line);
        lastRefusalLine = now;
        unlogged = 0;
    }

    const std::string group;
    // The accepting thread's only.
    std::chrono::steady_clock::time_point lastRefusalLine{};
    unsigned long unlogged = 0;
};

// The user whose start succeeded, while its front end's process lives.
class SessionOwner {
public:
    bool allows(uid_t uid) {
        std::lock_guard<std::mutex> lock(mutex);
        if (held && uid != owner && ProcessManager::isProcessExited(frontEndPid)) {
            held = false;
        }
        return !held || uid == owner;
    }
    void claim(uid_t uid, int64_t pid) {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
        owner = uid;
        frontEndPid = pid;
    }
    // One start at a time: the check and the claim of one are not split by another's.
    std::mutex starting;

private:
    std::mutex mutex;
    bool held = false;
    uid_t owner = 0;
    int64_t frontEndPid = 0;
};

// The requests of one connection: each is handed to the daemon's one handler when its caller
// may make it.
class CallerHandler : public fw_request::BackendRequestIf {
public:
    CallerHandler(std::shared_ptr<fw_request::BackendRequestIf> handler,
                  std::shared_ptr<SessionOwner> session, bool known, uid_t uid)
        : handler(std::move(handler)), session(std::move(session)), known(known), uid(uid) {}

    bool start(int32_t clientPort, int64_t clientPid) override {
        std::lock_guard<std::mutex> lock(session->starting);
        if (!admitted("start")) {
            return false;
        }
        uid_t processOwner = 0;
        if (!liveProcessUid(clientPid, processOwner) || (uid != 0 && processOwner != uid)) {
            refuse("start", "process " + std::to_string(clientPid) + " is not the caller's");
            return false;
        }
        if (!loopbackListenerOf(clientPort, clientPid)) {
            refuse("start", "port " + std::to_string(clientPort) + " is not held by process " +
                                std::to_string(clientPid));
            return false;
        }
        if (!handler->start(clientPort, clientPid)) {
            return false;
        }
        session->claim(uid, clientPid);
        return true;
    }
    void stop() override {
        if (admitted("stop")) {
            handler->stop();
        }
    }
    bool startOpenVPN(const fw_request::OvpnStartArgs& args) override {
        return admitted("startOpenVPN") && handler->startOpenVPN(args);
    }
    bool connectOpenVPN(const std::string& userName, const std::string& password) override {
        return admitted("connectOpenVPN") && handler->connectOpenVPN(userName, password);
    }
    bool disconnectOpenVPN() override {
        return admitted("disconnectOpenVPN") && handler->disconnectOpenVPN();
    }
    bool stopOpenVPN() override { return admitted("stopOpenVPN") && handler->stopOpenVPN(); }
    bool setRoutes(const std::vector<fw_request::RouteInfo>& routes) override {
        return admitted("setRoutes") && handler->setRoutes(routes);
    }
    bool removeRoutes(const std::vector<fw_request::RouteInfo>& routes) override {
        return admitted("removeRoutes") && handler->removeRoutes(routes);
    }
    bool setDNSAddresses(const std::string& dnsAddresses) override {
        return admitted("setDNSAddresses") && handler->setDNSAddresses(dnsAddresses);
    }
    bool removeDNSAddresses(const std::string& dnsAddresses) override {
        return admitted("removeDNSAddresses") && handler->removeDNSAddresses(dnsAddresses);
    }

private:
    bool admitted(const char* request) {
        if (!known) {
            refuse(request, "unknown caller");
            return false;
        }
        if (!session->allows(uid)) {
            refuse(request, "another user's session runs");
            return false;
        }
        return true;
    }
    void refuse(const char* request, const std::string& why) {
        writeLog(std::string("Refused ") + request + " of uid " +
                 (known ? std::to_string(uid) : "?") + ": " + why);
    }

    const std::shared_ptr<fw_request::BackendRequestIf> handler;
    const std::shared_ptr<SessionOwner> session;
    const bool known;
    const uid_t uid;
};

class CallerHandlerFactory : public fw_request::BackendRequestIfFactory {
public:
    explicit CallerHandlerFactory(std::shared_ptr<fw_request::BackendRequestIf> handler)
        : handler(std::move(handler)), session(std::make_shared<SessionOwner>()) {}

    fw_request::BackendRequestIf* getHandler(const TConnectionInfo& connection) override {
        const auto peer = std::dynamic_pointer_cast<PeerSocket>(connection.transport);
        return new CallerHandler(handler, session, peer && peer->allowed, peer ? peer->uid : 0);
    }
    void releaseHandler(fw_request::BackendRequestIf* connectionHandler) override {
        delete connectionHandler;
    }

private:
    const std::shared_ptr<fw_request::BackendRequestIf> handler;
    const std::shared_ptr<SessionOwner> session;
};

}  // namespace

std::shared_ptr<TThreadedServer> makeRequestServer(
    int32_t port, const std::shared_ptr<fw_request::BackendRequestIf>& handler) {
    std::string problem;
    const std::string group = requestGroupSetting(getWorkDirName() + kSettingsFile, problem);
    if (!problem.empty()) {
        writeLog(problem);
    }
    auto processors = std::make_shared<fw_request::BackendRequestProcessorFactory>(
        std::make_shared<CallerHandlerFactory>(handler));
    auto server = std::make_shared<TThreadedServer>(
        processors, std::make_shared<RequestSocket>(port, group),
        std::make_shared<TBufferedTransportFactory>(), quillon::rpc::makeLimitedProtocolFactory(),
        std::make_shared<ThreadFactory>(false));
    server->setConcurrentClientLimit(kMaxRequestConnections);
    return server;
}
