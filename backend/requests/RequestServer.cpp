#include "requests/RequestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TTransport.h>
#include <thrift/transport/TVirtualTransport.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolLimits.h"
#include "base/Utilities.h"
#include "requests/PeerCheck.h"
#include "requests/SessionOwner.h"

using apache::thrift::TConnectionInfo;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;
using apache::thrift::transport::TVirtualTransport;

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

// Whatever a library opened without the flag.
void setCloseOnExecOnAll() {
    forEachDescriptor(0, [](int fd, const std::string&) {
        if (fd > STDERR_FILENO) {
            setCloseOnExec(fd);
        }
        return true;
    });
}

// The first descriptor a service manager hands over (SD_LISTEN_FDS_START).
const int kFirstInheritedFd = 3;
const int kListenBacklog = 1024;

bool isTcpPort(int32_t port) { return port >= 0 && port <= 65535; }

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
    const auto option = [fd](int name, int& value) {
        socklen_t length = sizeof value;
        return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0;
    };
    int domain = 0;
    int type = 0;
    int protocol = 0;
    int listening = 0;
    if (!option(SO_DOMAIN, domain)) {
        return std::string("not a socket (") + std::strerror(errno) + ")";
    }
    if (domain != AF_INET || !option(SO_TYPE, type) || type != SOCK_STREAM ||
        !option(SO_PROTOCOL, protocol) || protocol != IPPROTO_TCP) {
        return "not a TCP socket of IPv4";
    }
    if (!option(SO_ACCEPTCONN, listening) || listening == 0) {
        return "not listening";
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    const sockaddr_in expected = loopbackAddress(port);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        length != sizeof bound || bound.sin_addr.s_addr != expected.sin_addr.s_addr ||
        !isTcpPort(port) || bound.sin_port != expected.sin_port) {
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
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

class RequestConnection;

// The request connections each user holds open, so that no user takes every thread, and which
// of them wait between requests: when all kMaxRequestConnections are held, a new connection
// takes the place of a waiting one of another user (never root's, nor the session owner's).
class ConnectionCounts {
public:
    ConnectionCounts() : freed(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ConnectionCounts() {
        if (freed >= 0) {
            ::close(freed);
        }
    }
    ConnectionCounts(const ConnectionCounts&) = delete;
    ConnectionCounts& operator=(const ConnectionCounts&) = delete;

    // Whether a new connection can be taken now, or made room for: fewer than
    // kMaxRequestConnections are held, or one of them waits between requests and is neither
    // root's nor the session owner's. When there is none, the accept waits (the new connections
    // stay in the kernel's queue, as before the pool was full) until `freedEvent` is readable.
    bool mayTakeMore(bool owned, uid_t owner) {
        std::lock_guard<std::mutex> lock(mutex);
        if (total < kMaxRequestConnections) {
            return true;
        }
        return std::any_of(open.begin(), open.end(), [&](const auto& entry) {
            const Open& candidate = entry.second;
            return candidate.idle && candidate.uid != 0 && !(owned && candidate.uid == owner);
        });
    }
    // Readable once a connection has ended or begun to wait between requests since the last
    // drainFreed; -1 when it could not be made (the accept then looks again after a while).
    int freedEvent() const { return freed; }
    void drainFreed() {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(freed, &count, sizeof count);
    }

    // Counts one more connection of `uid`, or says in `why` why it is refused: its user holds
    // kMaxConnectionsPerUser already (root excepted), or another user's session runs (of
    // `owner`, when `owned`) and the other users hold all but the owner's share, or every
    // connection is held and none of another user waits between requests. When every one is
    // held, one that waits, of the user that holds the most, is shut down to make room.
    bool take(uid_t uid, bool owned, uid_t owner, std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        const int own = heldBy(uid);
        if (uid != 0 && own >= kMaxConnectionsPerUser) {
            why = "it holds " + std::to_string(own) + " request connections already";
            return false;
        }
        if (owned && uid != owner &&
            total - heldBy(owner) >= kMaxRequestConnections - kMaxConnectionsPerUser) {
            why = "the connections left are kept for the session's owner";
            return false;
        }
        if (total >= kMaxRequestConnections && !makeRoom(uid, owned, owner)) {
            why = "all " + std::to_string(kMaxRequestConnections) +
                  " request connections are in a request";
            return false;
        }
        ++held[uid];
        ++total;
        return true;
    }
    // The connection `connection` of `uid` (counted by take) is open on `fd`.
    void enter(const RequestConnection* connection, uid_t uid, int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        open[connection] = Open{uid, fd, false};
    }
    // Whether it waits between requests: only then may it make room for another's.
    void waiting(const RequestConnection* connection, bool idle) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = open.find(connection);
        if (found != open.end()) {
            found->second.idle = idle;
        }
        if (idle) {
            signalFreed();
        }
    }
    // The connection ends: before its socket is closed.
    void release(const RequestConnection* connection, uid_t uid) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = open.find(connection);
        if (found == open.end()) {
            return;  // it made room for another, and is no longer counted
        }
        open.erase(found);
        forget(uid);
        signalFreed();
    }

private:
    struct Open {
        uid_t uid;
        int fd;
        bool idle;  // waits between requests
    };

    // mutex held.
    int heldBy(uid_t uid) const {
        const auto found = held.find(uid);
        return found == held.end() ? 0 : found->second;
    }
    void signalFreed() {
        if (freed >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(freed, &one, sizeof one);
        }
    }
    // mutex held.
    void forget(uid_t uid) {
        --total;
        if (--held[uid] == 0) {
            held.erase(uid);
        }
    }
    // Shuts down a waiting connection of the user, other than `uid`, root and the session's
    // owner, that holds the most; its thread ends it. mutex held.
    bool makeRoom(uid_t uid, bool owned, uid_t owner) {
        auto chosen = open.end();
        for (auto at = open.begin(); at != open.end(); ++at) {
            const Open& candidate = at->second;
            if (!candidate.idle || candidate.uid == uid || candidate.uid == 0 ||
                (owned && candidate.uid == owner)) {
                continue;
            }
            if (chosen == open.end() || heldBy(candidate.uid) > heldBy(chosen->second.uid)) {
                chosen = at;
            }
        }
        if (chosen == open.end()) {
            return false;
        }
        const uid_t evicted = chosen->second.uid;
        // Its socket stays open (its thread closes it), so the descriptor is not reused meanwhile.
        ::shutdown(chosen->second.fd, SHUT_RDWR);
        open.erase(chosen);
        forget(evicted);
        writeRepeatedLog("room|" + std::to_string(evicted),
                         "Closed a waiting request connection of uid " + std::to_string(evicted) +
                             ": all " + std::to_string(kMaxRequestConnections) +
                             " were held when uid " + std::to_string(uid) + " connected");
        return true;
    }

    std::mutex mutex;
    std::map<uid_t, int> held;  // only users that hold one
    int total = 0;
    std::map<const RequestConnection*, Open> open;
    const int freed;  // eventfd
};

// A request connection and the user at its other end, as the accept found them. It buffers both
// ways; a request, once its first byte has come, must be complete within kRequestTime (and its
// answer taken within that time), or the connection is closed (TIMED_OUT ends its thread
// quietly). Between requests it waits as long as the peer likes.
class RequestConnection : public TVirtualTransport<RequestConnection> {
public:
    RequestConnection(int fd, uid_t uid, std::shared_ptr<ConnectionCounts> counts)
        : uid(uid), fd(fd), counts(std::move(counts)) {
        this->counts->enter(this, uid, fd);
    }
    ~RequestConnection() override { close(); }
    RequestConnection(const RequestConnection&) = delete;
    RequestConnection& operator=(const RequestConnection&) = delete;

    bool isOpen() const override { return fd >= 0; }
    void close() override {
        if (fd >= 0) {
            counts->release(this, uid);
            ::close(fd);
            fd = -1;
        }
    }
    const std::string getOrigin() const override { return "uid " + std::to_string(uid); }

    uint32_t read(uint8_t* buffer, uint32_t length) {
        if (inputAt == input.size()) {
            input.resize(kChunk);
            inputAt = 0;
            ssize_t got = -1;
            while (got < 0) {
                await(POLLIN);
                got = ::recv(fd, input.data(), input.size(), 0);
                if (got < 0 && errno != EINTR && errno != EAGAIN) {
                    throw TTransportException(TTransportException::UNKNOWN, "recv", errno);
                }
            }
            input.resize(static_cast<std::size_t>(got));
            if (got == 0) {
                return 0;
            }
            if (!inRequest) {
                beginRequest();
            }
        }
        const uint32_t taken =
            std::min<uint32_t>(length, static_cast<uint32_t>(input.size() - inputAt));
        std::memcpy(buffer, input.data() + inputAt, taken);
        inputAt += taken;
        return taken;
    }
    void write(const uint8_t* buffer, uint32_t length) {
        output.append(reinterpret_cast<const char*>(buffer), length);
    }
    // Sends the answer, which the peer must take within the bound from now on; the next request
    // begins with the bytes already read, if any.
    void flush() override {
        beginRequest();
        for (std::size_t sent = 0; sent < output.size();) {
            const ssize_t done =
                ::send(fd, output.data() + sent, output.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (done < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                throw TTransportException(TTransportException::UNKNOWN, "send", errno);
            }
            if (done < 0 && errno != EINTR) {
                await(POLLOUT);
            }
            sent += done > 0 ? static_cast<std::size_t>(done) : 0;
        }
        output.clear();
        inRequest = false;
        if (inputAt < input.size()) {
            beginRequest();
        }
    }

    const uid_t uid;  // root or a member of the group

private:
    static constexpr std::size_t kChunk = 64 * 1024;

    void beginRequest() {
        inRequest = true;
        deadline = std::chrono::steady_clock::now() + kRequestTime;
    }
    // Waits until the socket is ready for `events`: while no request is under way as long as it
    // takes, else until the request's deadline.
    void await(short events) {
        for (;;) {
            int wait = -1;
            if (inRequest) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    writeRepeatedLog("slow|" + std::to_string(uid),
                                     "Closed a request connection of uid " + std::to_string(uid) +
                                         ": its request or answer was not through within " +
                                         std::to_string(kRequestTime.count()) + " s");
                    throw TTransportException(TTransportException::TIMED_OUT, "request time");
                }
                wait = static_cast<int>(left.count()) + 1;
            }
            pollfd ready{fd, events, 0};
            if (!inRequest) {
                counts->waiting(this, true);
            }
            const int result = ::poll(&ready, 1, wait);
            if (!inRequest) {
                counts->waiting(this, false);
            }
            if (result > 0) {
                return;
            }
            if (result < 0 && errno != EINTR) {
                throw TTransportException(TTransportException::UNKNOWN, "poll", errno);
            }
        }
    }

    int fd;
    const std::shared_ptr<ConnectionCounts> counts;
    std::vector<uint8_t> input;
    std::size_t inputAt = 0;
    std::string output;
    bool inRequest = false;
    std::chrono::steady_clock::time_point deadline{};
};

// The listening socket: hands over only connections of root and the group's members, and
// outlives failing accepts. It listens from construction on; serving only accepts.
class RequestSocket : public TServerTransport {
public:
    RequestSocket(int listener, std::string group, std::shared_ptr<SessionOwner> owner)
        : listener(listener), group(std::move(group)), owner(std::move(owner)) {
        if (::pipe2(wakeUp, O_CLOEXEC) != 0) {
            wakeUp[0] = wakeUp[1] = -1;
        }
    }
    ~RequestSocket() override { close(); }

    bool isOpen() const override { return listener >= 0; }
    void listen() override { setCloseOnExecOnAll(); }
    THRIFT_SOCKET getSocketFD() override { return listener; }
    void interrupt() override {
        if (wakeUp[1] >= 0) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t written = ::write(wakeUp[1], &byte, 1);
        }
    }
    void close() override {
        for (int* fd : {&listener, &wakeUp[0], &wakeUp[1]}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

protected:
    std::shared_ptr<TTransport> acceptImpl() override {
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
            uid_t sessionOwner = 0;
            bool owned = owner->owner(sessionOwner);
            // Every connection is in a request (or root's, or the owner's): the next one waits in
            // the kernel's queue rather than being refused, until one ends or waits.
            const bool full = !counts->mayTakeMore(owned, sessionOwner);
            const int freed = counts->freedEvent();
            pollfd ready[2] = {{full ? freed : listener, POLLIN, 0}, {wakeUp[0], POLLIN, 0}};
            const int waitMs = full && freed < 0 ? 50 : -1;
            if (::poll(ready, wakeUp[0] >= 0 ? 2 : 1, waitMs) < 0) {
                if (errno != EINTR) {
                    failed("poll");
                }
                continue;
            }
            if (ready[1].revents != 0) {
                throw TTransportException(TTransportException::INTERRUPTED);
            }
            if (full) {
                if (freed >= 0) {
                    counts->drainFreed();
                }
                continue;
            }
            if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0) {
                throw TTransportException(TTransportException::NOT_OPEN, "listening socket");
            }
            if ((ready[0].revents & POLLIN) == 0) {
                continue;
            }
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Gone from the queue before it was taken: nothing failed.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                    errno == ECONNABORTED) {
                    continue;
                }
                failed("accept");
                continue;
            }
            failing = false;
            uid_t uid = 0;
            const bool known = connectionPeerUid(fd, uid);
            std::string why;
            if (known && mayUseDaemon(uid, group)) {
                owned = owner->owner(sessionOwner);
                if (counts->take(uid, owned, sessionOwner, why)) {
                    const int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    return std::make_shared<RequestConnection>(fd, uid, counts);
                }
                why = ": " + why;
            }
            logRefusal(known ? "uid " + std::to_string(uid) + why
                             : "a peer without a socket owner");
            ::close(fd);
        }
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

    int listener;
    int wakeUp[2] = {-1, -1};  // a byte written to [1] ends a waiting accept
    const std::string group;
    const std::shared_ptr<SessionOwner> owner;
    const std::shared_ptr<ConnectionCounts> counts = std::make_shared<ConnectionCounts>();
    // The accepting thread's only.
    std::chrono::steady_clock::time_point lastRefusalLine{};
    unsigned long unlogged = 0;
};

// Each connection's requests, gated by the session's owner.
class CallerHandlerFactory : public fw_request::BackendRequestIfFactory {
public:
    CallerHandlerFactory(std::shared_ptr<fw_request::BackendRequestIf> handler,
                         std::shared_ptr<SessionOwner> owner)
        : handler(std::move(handler)), owner(std::move(owner)) {}

    fw_request::BackendRequestIf* getHandler(const TConnectionInfo& connection) override {
        const auto peer = std::dynamic_pointer_cast<RequestConnection>(connection.transport);
        return gatedRequests(handler, owner, peer != nullptr, peer ? peer->uid : 0).release();
    }
    void releaseHandler(fw_request::BackendRequestIf* connectionHandler) override {
        delete connectionHandler;
    }

private:
    const std::shared_ptr<fw_request::BackendRequestIf> handler;
    const std::shared_ptr<SessionOwner> owner;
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
        if (!readDecimal(count, fds) || fds != 1) {
            inherited.problem = std::string("the service manager handed over ") + count +
                                " sockets (LISTEN_FDS); the daemon takes exactly one";
        } else {
            inherited.fd = kFirstInheritedFd;
            setCloseOnExec(inherited.fd);
        }
    }
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        ::unsetenv(name);
    }
    return inherited;
}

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
        prepareListener(inherited.fd);
        return inherited.fd;
    }
    if (!isTcpPort(port)) {
        problem = "cannot listen on " + where + ": not a TCP port";
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    const int one = 1;
    const sockaddr_in address = loopbackAddress(port);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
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
    int listener, const std::shared_ptr<fw_request::BackendRequestIf>& handler,
    const std::shared_ptr<SessionOwner>& owner) {
    std::string problem;
    const std::string group = requestGroupSetting(getWorkDirName() + kSettingsFile, problem);
    if (!problem.empty()) {
        writeLog(problem);
    }
    auto processors = std::make_shared<fw_request::BackendRequestProcessorFactory>(
        std::make_shared<CallerHandlerFactory>(handler, owner));
    // The connections buffer for themselves.
    auto server = std::make_shared<TThreadedServer>(
        processors, std::make_shared<RequestSocket>(listener, group, owner),
        std::make_shared<TTransportFactory>(), quillon::rpc::makeLimitedProtocolFactory(),
        std::make_shared<ThreadFactory>(false));
    // The sockets' own bound is kMaxRequestConnections; a connection that made room for
    // another may still be ending.
    server->setConcurrentClientLimit(2 * kMaxRequestConnections);
    return server;
}
