#include "RequestServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

// Appended to getWorkDirName() in makeRequestServer, which is why it begins with a slash.
const char* const kSettingsFile = "/quillon.conf";

namespace {

// Anyone who can reach the port can make the root daemon start OpenVPN: loopback only.
const char* const kListenAddress = "127.0.0.1";
// The pause after a failed poll or accept, so a lasting error such as running out of descriptors
// does not spin the accepting thread.
const auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Reads the descriptor flags first so that adding FD_CLOEXEC keeps the others; when F_GETFD fails,
// for example on a closed descriptor, nothing is changed.
void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Whatever a library opened without the flag.
void setCloseOnExecOnAll() {
    // Without /proc nothing is marked, and the function returns quietly.
    DIR* entries = ::opendir("/proc/self/fd");
    if (entries == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        // atoi gives 0 for "." and "..", so the check below skips them together with the three
        // standard streams; the directory's own descriptor is skipped because closedir closes it
        // anyway.
        const int fd = std::atoi(entry->d_name);
        if (fd > STDERR_FILENO && fd != ::dirfd(entries)) {
            setCloseOnExec(fd);
        }
    }
    ::closedir(entries);
}

// The first descriptor a service manager hands over (SD_LISTEN_FDS_START).
const int kFirstInheritedFd = 3;
// The queue length given to listen() for a socket made here.
const int kListenBacklog = 1024;

bool isTcpPort(int32_t port) { return port >= 0 && port <= 65535; }

// The caller must have checked the port: the cast to uint16_t wraps it, so 70000 would become port
// 4464.
sockaddr_in loopbackAddress(int32_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kListenAddress, &address.sin_addr);
    return address;
}

// What keeps `fd` from being the request port's listener, in the kernel's words; empty when
// nothing does.
std::string inheritedSocketProblem(int fd, int32_t port) {
    // Reads one int socket option; false when getsockopt fails, leaving errno for the message.
    const auto option = [fd](int name, int& value) {
        socklen_t length = sizeof value;
        return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0;
    };
    int domain = 0;
    int type = 0;
    int protocol = 0;
    int listening = 0;
    // SO_DOMAIN fails on a descriptor that is not a socket, so this first query also separates
    // sockets from other files.
    if (!option(SO_DOMAIN, domain)) {
        return std::string("not a socket (") + std::strerror(errno) + ")";
    }
    // The checks short-circuit, so a failed query and a wrong value both give the same message.
    if (domain != AF_INET || !option(SO_TYPE, type) || type != SOCK_STREAM ||
        !option(SO_PROTOCOL, protocol) || protocol != IPPROTO_TCP) {
        return "not a TCP socket of IPv4";
    }
    // SO_ACCEPTCONN is nonzero only once listen() has been called on the socket.
    if (!option(SO_ACCEPTCONN, listening) || listening == 0) {
        return "not listening";
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    const sockaddr_in expected = loopbackAddress(port);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        length != sizeof bound || bound.sin_addr.s_addr != expected.sin_addr.s_addr ||
        !isTcpPort(port) || bound.sin_port != expected.sin_port) {
        // Starts as "?" so that the message still reads when inet_ntop fails.
        char text[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
        return std::string("it is bound to ") + text + ":" + std::to_string(ntohs(bound.sin_port));
    }
    return "";
}

// The options the listener passes on to the connections it takes; it never blocks an accept
// whose connection went away after it was announced.
void prepareListener(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
    // O_NONBLOCK lets acceptImpl see EAGAIN when a connection that poll announced has already left
    // the queue, instead of waiting for the next one.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// A request connection and the user at its other end, as the accept found them.
class PeerSocket : public TSocket {
public:
    // The uid is fixed at accept time; CallerHandlerFactory reads it once per connection.
    PeerSocket(int fd, uid_t uid) : TSocket(fd), uid(uid) {}

    const uid_t uid;  // root or a member of the group
};

// The listening socket: hands over only connections of root and the group's members, and
// outlives failing accepts. It listens from construction on; serving only accepts.
class RequestSocket : public TServerTransport {
public:
    // When pipe2 fails, both ends stay -1: interrupt() then does nothing and acceptImpl polls only
    // the listener.
    RequestSocket(int listener, std::string group) : listener(listener), group(std::move(group)) {
        if (::pipe2(wakeUp, O_CLOEXEC) != 0) {
            wakeUp[0] = wakeUp[1] = -1;
        }
    }
    // The destructor releases the listener and both pipe ends even if the server never called
    // close().
    ~RequestSocket() override { close(); }

    bool isOpen() const override { return listener >= 0; }
    // The socket already listens from construction, so this only marks every open descriptor above
    // stderr close-on-exec, so that processes started later inherit none of them.
    void listen() override { setCloseOnExecOnAll(); }
    THRIFT_SOCKET getSocketFD() override { return listener; }
    // The byte makes ready[1] readable, so acceptImpl throws INTERRUPTED; nothing reads the byte
    // back, so every later accept also ends at once.
    void interrupt() override {
        if (wakeUp[1] >= 0) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t written = ::write(wakeUp[1], &byte, 1);
        }
    }
    // Each descriptor is closed once and then set to -1, so a second close() does nothing.
    void close() override {
        for (int* fd : {&listener, &wakeUp[0], &wakeUp[1]}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

protected:
    // Returns only a connection whose peer is allowed; refused peers and passing accept errors
    // never reach the server.
    std::shared_ptr<TTransport> acceptImpl() override {
        // True while a run of consecutive failures is being retried, so only the first failure of
        // a run is logged; a successful accept resets it.
        bool failing = false;
        const auto failed = [&failing](const char* what) {
            if (!failing) {
                writeLog(std::string("Accepting a request connection failed: ") + what + ": " +
                         std::strerror(errno));
                failing = true;
            }
            std::this_thread::sleep_for(kAcceptRetryDelay);
        };
        for (;;) {
            // Rebuilt on each pass because poll writes its results into revents.
            pollfd ready[2] = {{listener, POLLIN, 0}, {wakeUp[0], POLLIN, 0}};
            // The timeout -1 waits with no limit. EINTR only means a signal arrived, so it is
            // retried at once without a pause.
            if (::poll(ready, wakeUp[0] >= 0 ? 2 : 1, -1) < 0) {
                if (errno != EINTR) {
                    failed("poll");
                }
                continue;
            }
            // Checked before the listener, so an interrupt wins even while connections are
            // waiting.
            if (ready[1].revents != 0) {
                throw TTransportException(TTransportException::INTERRUPTED);
            }
            // POLLNVAL appears once the listener is closed; the accept ends with NOT_OPEN instead
            // of retrying forever.
            if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0) {
                throw TTransportException(TTransportException::NOT_OPEN, "listening socket");
            }
            // For example POLLHUP alone, with no connection to take.
            if ((ready[0].revents & POLLIN) == 0) {
                continue;
            }
            // The peer's address is not used here, because identity comes from connectionPeerUid;
            // SOCK_CLOEXEC keeps the connection out of started processes.
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Gone from the queue before it was taken: nothing failed.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                    errno == ECONNABORTED) {
                    continue;
                }
                // Other errors, such as EMFILE, are logged once per run and retried after
                // kAcceptRetryDelay.
                failed("accept");
                continue;
            }
            failing = false;
            uid_t uid = 0;
            // known is false when no uid could be found; such a peer is refused like a forbidden
            // uid.
            const bool known = connectionPeerUid(fd, uid);
            if (known && mayUseDaemon(uid, group)) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return std::make_shared<PeerSocket>(fd, uid);
            }
            // The connection is closed before it gets a thread or a buffer.
            logRefusal(known ? "uid " + std::to_string(uid) : "a peer without a socket owner");
            ::close(fd);
        }
    }

private:
    // At most one line a second, so that a flood of refused connections cannot fill the disk.
    void logRefusal(const std::string& who) {
        // steady_clock, so that a change of the wall clock neither silences nor floods the refusal
        // log.
        const auto now = std::chrono::steady_clock::now();
        // A zero time point means nothing has been logged yet. With refusals at 0.0 s, 0.3 s, 0.7
        // s and 1.2 s, the first is logged, the next two are counted, and the one at 1.2 s is
        // logged with "(2 more refused before, not logged)".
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

    int listener;
    int wakeUp[2] = {-1, -1};  // a byte written to [1] ends a waiting accept
    // Passed to mayUseDaemon on each accept and fixed at construction, so a later edit of the
    // settings file has no effect on this server.
    const std::string group;
    // The accepting thread's only.
    std::chrono::steady_clock::time_point lastRefusalLine{};
    unsigned long unlogged = 0;
};

// The user whose start succeeded, while its front end's process lives.
class SessionOwner {
public:
    // A stale claim is dropped only when a different uid asks and the owner's front end process
    // has exited; the owner is always allowed, even after that exit.
    bool allows(uid_t uid) {
        std::lock_guard<std::mutex> lock(mutex);
        if (held && uid != owner && ProcessManager::isProcessExited(frontEndPid)) {
            held = false;
        }
        return !held || uid == owner;
    }
    // Replaces any earlier claim; CallerHandler::start calls it only after the handler's start has
    // succeeded.
    void claim(uid_t uid, int64_t pid) {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
        owner = uid;
        frontEndPid = pid;
    }
    // One start at a time: the check and the claim of one are not split by another's.
    std::mutex starting;

private:
    // Guards held, owner and frontEndPid; it is separate from starting because start holds that
    // lock while allows() takes this one.
    std::mutex mutex;
    bool held = false;
    uid_t owner = 0;
    int64_t frontEndPid = 0;
};

// The requests of one connection: each is handed to the daemon's one handler when its caller
// may make it.
class CallerHandler : public fw_request::BackendRequestIf {
public:
    // One per connection; the handler and the session are the same objects for every connection,
    // each connection served on its own thread.
    CallerHandler(std::shared_ptr<fw_request::BackendRequestIf> handler,
                  std::shared_ptr<SessionOwner> session, bool known, uid_t uid)
        : handler(std::move(handler)), session(std::move(session)), known(known), uid(uid) {}

    // Holding starting across the checks, the handler's start and the claim keeps two users'
    // starts from both passing admitted() before either claims.
    bool start(int32_t clientPort, int64_t clientPid) override {
        std::lock_guard<std::mutex> lock(session->starting);
        if (!admitted("start")) {
            return false;
        }
        uid_t processOwner = 0;
        // Root (uid 0) may name any live process; any other caller only one of its own, so uid
        // 1000 naming a process of uid 1001 is refused.
        if (!liveProcessUid(clientPid, processOwner) || (uid != 0 && processOwner != uid)) {
            refuse("start", "process " + std::to_string(clientPid) + " is not the caller's");
            return false;
        }
        // The port the daemon will call back on must be held by clientPid, so a caller cannot
        // point it at another program's listener.
        if (!loopbackListenerOf(clientPort, clientPid)) {
            refuse("start", "port " + std::to_string(clientPort) + " is not held by process " +
                                std::to_string(clientPid));
            return false;
        }
        // A failed start claims nothing, so any earlier owner keeps the session.
        if (!handler->start(clientPort, clientPid)) {
            return false;
        }
        session->claim(uid, clientPid);
        return true;
    }
    // stop returns nothing, so a refusal shows only in the log.
    void stop() override {
        if (admitted("stop")) {
            handler->stop();
        }
    }
    bool startOpenVPN(const fw_request::OvpnStartArgs& args) override {
        // The && short-circuits, so a refused request never reaches the handler.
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
    // Both checks run on every request, so a session that another connection claims takes effect
    // on this connection's next request.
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
    // An unknown caller is logged as "?" because its stored uid 0 would read as root.
    void refuse(const char* request, const std::string& why) {
        writeLog(std::string("Refused ") + request + " of uid " +
                 (known ? std::to_string(uid) : "?") + ": " + why);
    }

    const std::shared_ptr<fw_request::BackendRequestIf> handler;
    const std::shared_ptr<SessionOwner> session;
    // False when the transport was not a PeerSocket; uid is then 0, but admitted() refuses every
    // request first.
    const bool known;
    const uid_t uid;
};

// Creates the one SessionOwner that every connection's CallerHandler shares.
class CallerHandlerFactory : public fw_request::BackendRequestIfFactory {
public:
    explicit CallerHandlerFactory(std::shared_ptr<fw_request::BackendRequestIf> handler)
        : handler(std::move(handler)), session(std::make_shared<SessionOwner>()) {}

    // Called once per connection; a transport other than PeerSocket yields an unknown caller.
    fw_request::BackendRequestIf* getHandler(const TConnectionInfo& connection) override {
        const auto peer = std::dynamic_pointer_cast<PeerSocket>(connection.transport);
        return new CallerHandler(handler, session, peer != nullptr, peer ? peer->uid : 0);
    }
    // Deletes only the per-connection wrapper; the shared handler and session live on through the
    // factory.
    void releaseHandler(fw_request::BackendRequestIf* connectionHandler) override {
        delete connectionHandler;
    }

private:
    const std::shared_ptr<fw_request::BackendRequestIf> handler;
    const std::shared_ptr<SessionOwner> session;
};

}  // namespace

InheritedListener takeInheritedListener() {
    InheritedListener inherited;
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    long long listenPid = 0;
    long long fds = 0;
    // Meant for this process only: a service manager names the process it starts.
    if (pid != nullptr && count != nullptr && readDecimal(pid, listenPid) &&
        listenPid == ::getpid()) {
        // For example, LISTEN_FDS=2 or an unreadable count records a problem, and requestListener
        // then refuses to bind a socket of its own.
        if (!readDecimal(count, fds) || fds != 1) {
            inherited.problem = std::string("the service manager handed over ") + count +
                                " sockets (LISTEN_FDS); the daemon takes exactly one";
        } else {
            inherited.fd = kFirstInheritedFd;
            // Marked now, so the socket is not passed on to processes the daemon starts.
            setCloseOnExec(inherited.fd);
        }
    }
    // Unset whether or not they named this process, so that no process the daemon starts inherits
    // them.
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        ::unsetenv(name);
    }
    return inherited;
}

// Returns a listening descriptor, or -1 with problem set. An inherited problem wins; an inherited
// socket is checked and used as is; only without one is a new socket bound.
int requestListener(int32_t port, const InheritedListener& inherited, std::string& problem) {
    const std::string where = std::string(kListenAddress) + ":" + std::to_string(port);
    if (!inherited.problem.empty()) {
        problem = inherited.problem;
        return -1;
    }
    if (inherited.fd >= 0) {
        const std::string found = inheritedSocketProblem(inherited.fd, port);
        if (!found.empty()) {
            problem = "the socket the service manager handed over (descriptor " +
                      std::to_string(inherited.fd) + ") is not a TCP socket listening on " + where +
                      ": " + found;
            return -1;
        }
        // An inherited socket gets the same options as one made here.
        prepareListener(inherited.fd);
        return inherited.fd;
    }
    // Checked before bind, since loopbackAddress would wrap an out-of-range port into another one.
    if (!isTcpPort(port)) {
        problem = "cannot listen on " + where + ": not a TCP port";
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    const int one = 1;
    const sockaddr_in address = loopbackAddress(port);
    // SO_REUSEADDR lets a restarted daemon bind while old connections on the port linger in
    // TIME_WAIT.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        // strerror is read before close(), which could change errno.
        problem = "cannot listen on " + where + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    prepareListener(fd);
    return fd;
}

std::shared_ptr<TThreadedServer> makeRequestServer(
    int listener, const std::shared_ptr<fw_request::BackendRequestIf>& handler) {
    std::string problem;
    // A problem reading the settings is only logged; the server is still built with the group that
    // requestGroupSetting returned.
    const std::string group = requestGroupSetting(getWorkDirName() + kSettingsFile, problem);
    if (!problem.empty()) {
        writeLog(problem);
    }
    // The processor factory asks CallerHandlerFactory for a handler per connection, so each
    // connection gets its own CallerHandler.
    auto processors = std::make_shared<fw_request::BackendRequestProcessorFactory>(
        std::make_shared<CallerHandlerFactory>(handler));
    // Each connection runs on its own non-detached thread, and the limited protocol factory bounds
    // what a single request may make the daemon read.
    auto server = std::make_shared<TThreadedServer>(
        processors, std::make_shared<RequestSocket>(listener, group),
        std::make_shared<TBufferedTransportFactory>(), quillon::rpc::makeLimitedProtocolFactory(),
        std::make_shared<ThreadFactory>(false));
    server->setConcurrentClientLimit(kMaxRequestConnections);
    return server;
}
