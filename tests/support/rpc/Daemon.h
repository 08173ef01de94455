#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Shell.h"
#include "request/request_types.h"

namespace testsupport {

class NetNamespace;

// A free TCP port on 127.0.0.1 of the calling thread's namespace at the time of the call.
int freeLoopbackPort();

// A port on 127.0.0.1 that a listener of the test holds until destroyed.
class BusyLoopbackPort {
public:
    BusyLoopbackPort();
    ~BusyLoopbackPort();
    BusyLoopbackPort(const BusyLoopbackPort&) = delete;
    BusyLoopbackPort& operator=(const BusyLoopbackPort&) = delete;
    int port() const { return number; }

private:
    int number = 0;  // before fd: the constructor fills it while making fd
    int fd = -1;
};

// A socket the test makes as a service manager does before it starts the daemon, and hands over
// to it by socket activation (systemd's protocol). Closed with the object; close-on-exec except
// while an Inheritable of it exists.
class HandedOverSocket {
public:
    enum class Kind {
        Listening,  // TCP, listening on `address` at a free port
        Bound,      // TCP, bound there, not listening
        Datagram,   // UDP, bound there
    };
    explicit HandedOverSocket(Kind kind = Kind::Listening,
                              const std::string& address = "127.0.0.1");
    ~HandedOverSocket();
    HandedOverSocket(const HandedOverSocket&) = delete;
    HandedOverSocket& operator=(const HandedOverSocket&) = delete;

    int port() const { return number; }
    // The launcher (for DaemonProcess) that starts the daemon with this socket as descriptor 3,
    // LISTEN_PID naming the daemon's process and LISTEN_FDS set to `count`.
    std::vector<std::string> launcher(const std::string& count = "1") const;
    // The socket's inode, as the daemon's /proc/PID/fd shows it: "socket:[N]".
    std::string inode() const;

    // While it exists, the programs the test starts inherit the socket: hold one only around
    // the start of the daemon, so that no other program gets it.
    class Inheritable {
    public:
        explicit Inheritable(const HandedOverSocket& socket);
        ~Inheritable();
        Inheritable(const Inheritable&) = delete;
        Inheritable& operator=(const Inheritable&) = delete;

    private:
        const int fd;
    };

private:
    int number = 0;
    int fd = -1;
};

// A user a test program runs as, through setpriv: this uid and gid, no supplementary groups.
struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The unprivileged user nobody (65534), a member of no group the daemon serves.
const TestUser kNobody{65534, 65534};

// `argv` run as `user`.
std::vector<std::string> runAs(const TestUser& user, const std::vector<std::string>& argv);

// A copy of the daemon's laid-out run directory (the daemon, both libraries, veskbinary) in a
// fresh temporary directory, so that its logs and pid files are the test's own. With
// Engine::Scripted the daemon there is its test build, whose engine is a ScriptedEngine driven
// through ScriptedEngineControl on this directory.
class DaemonDir {
public:
    enum class Engine { Real, Scripted };
    explicit DaemonDir(Engine engine = Engine::Real);
    const std::string& path() const { return dir.path(); }
    std::string file(const std::string& name) const { return dir.file(name); }
    std::string daemon() const { return dir.file("quillon"); }
    // The text of a file of the directory ("zavo.log", "sd.pid"); empty when it does not exist.
    std::string text(const std::string& name) const;

private:
    TempDir dir{"daemon"};
};

// An empty directory laid out as /var ("run", "db") for a daemon to see in place of /var in a
// private mount namespace: the host lock it takes there, and the network library's stores and
// memory files, are then its own, so that daemons of tests running side by side never meet.
// Two daemons given the same one are two daemons on one host.
class ScratchVar {
public:
    ScratchVar();
    BindMount mount() const { return {dir.path(), "/var"}; }
    std::string file(const std::string& name) const { return dir.file(name); }

private:
    TempDir dir{"daemonvar"};
};

// The shell command that runs the daemon of `dir` with `arguments` over `scratch` in a private
// mount namespace, as DaemonProcess runs it; its exit status is the daemon's, 126 when the
// namespace cannot be made.
std::string daemonCommand(const DaemonDir& dir, const ScratchVar& scratch,
                          const std::vector<std::string>& arguments);

// The daemon of `dir` running on `port`, inside `ns` when given, with `mounts` in a private
// mount namespace of its own, started through `launcher` (a program and its arguments that runs
// the rest of its command line, as prlimit does) when given; stopped by the destructor. Unless
// `mounts` cover /var, an empty scratch /var of its own is bound over /var, so that the network
// library's stores and memory files it writes there are never the host's.
class DaemonProcess {
public:
    DaemonProcess(const DaemonDir& dir, int port, const NetNamespace* ns = nullptr,
                  const std::vector<BindMount>& mounts = {},
                  const std::vector<std::string>& launcher = {});
    ChildProcess& process() { return child; }
    std::string output() const { return child.output(); }

private:
    TempDir logDir{"daemonout"};
    ScratchVar scratchVar;
    ChildProcess child;
};

// The Python front end of rpc_peer.py talking to the daemon at 127.0.0.1:daemonPort (inside
// `ns` when given): it serves BackendResponse and records every callback, and runs the
// requests the test sends. Its process id is the one its `start` request names. It runs as
// `user` when given, as the test's user otherwise.
class PythonFrontEnd {
public:
    explicit PythonFrontEnd(int daemonPort, const NetNamespace* ns = nullptr,
                            std::optional<TestUser> user = std::nullopt);
    ~PythonFrontEnd();
    PythonFrontEnd(const PythonFrontEnd&) = delete;
    PythonFrontEnd& operator=(const PythonFrontEnd&) = delete;

    // Sends one request line (see rpc_peer.py) and waits for its result: "-> true", "-> void",
    // "!> TTransportException"...; empty when no result came within the time.
    std::string request(const std::string& command, int timeoutMs = 30000);
    // Sends one request line and returns at once with its number, for result(). The front end
    // runs its requests one after another: a later line waits until this one has its result.
    std::size_t send(const std::string& command);
    // The result of the request `send` numbered `sent`, as request() gives it, once it has come
    // within `timeoutMs` (0: at once); empty when it has not come, or the line was not sent.
    std::string result(std::size_t sent, int timeoutMs = 30000) const;
    static constexpr std::size_t kNotSent = static_cast<std::size_t>(-1);
    // startOpenVPN with this configuration text and the OvpnStartArgs `fields` given as
    // "isKillSwitch=1 isForceDNSSetup=1" (the others 0 or empty).
    std::string startOpenVPN(const std::string& configText, const std::string& fields = "");
    // startOpenVPN with these start arguments, passed through unchanged.
    std::string startOpenVPN(const fw_request::OvpnStartArgs& args);
    // Waits until a callback line after the first `from` starts with `call`
    // ("onAssignedIP(10.8.0.6)").
    bool waitForCallback(const std::string& call, int timeoutMs, std::size_t from = 0);
    // The callbacks received so far, "onX(args)" each.
    std::vector<std::string> callbacks() const;
    int callbackPort() const { return port; }
    pid_t pid() const { return process.pid(); }
    // Ends the front end's process (SIGTERM, SIGKILL) and reaps it.
    void kill();
    std::string output() const { return process.output(); }

private:
    std::vector<std::string> linesStartingWith(const std::string& prefix) const;

    // The front end's files belong to its user.
    void handOver(const std::string& path) const;

    TempDir dir{"frontend"};
    std::optional<TestUser> user;
    ChildProcess process;
    int commands = -1;
    std::size_t sentLines = 0;  // request lines written to `commands`, each with one result
    int port = 0;
    int configs = 0;
};

// Users and a group of their own, of which `members` of the users are the only members, and one
// user outside it, made for one test in copies of /etc/passwd and /etc/group: a daemon started
// with `mounts()` sees them over the system's files (which stay as they are), and serves the
// group once its run directory's settings name it (`allowIn`). Names and ids are unique to the
// test run.
class TemporaryMember {
public:
    explicit TemporaryMember(int members = 1);
    // The first member, or the member `n`.
    TestUser user(std::size_t n = 0) const { return members.at(n); }
    // A user of the database that is no member of the group.
    TestUser outsider() const { return stranger; }
    const std::string& group() const { return groupName; }
    std::vector<BindMount> mounts() const;
    // Writes the daemon's settings file in `dir` naming the group.
    void allowIn(const DaemonDir& dir) const;

private:
    TempDir dir{"users"};
    std::vector<TestUser> members;
    TestUser stranger;
    std::string groupName;
};

// The README's example front end, example_front_end.py beside this header: its path, and a run
// of it as `process` against the daemon at 127.0.0.1:daemonPort (inside `ns` when given) with a
// configuration file and credentials, its output in the file `output`, run as `asUser` when given.
std::string exampleFrontEndPath();
void startExampleFrontEnd(ChildProcess& process, int daemonPort, const std::string& configFile,
                          const std::string& user, const std::string& password,
                          const std::string& output, const NetNamespace* ns = nullptr,
                          std::optional<TestUser> asUser = std::nullopt);
// The example's check of who holds a connection's far end (held_by_root), on a connection it
// accepted from a peer of root, one of uid 65534, and one of uid 65534 that sent a byte and
// closed its socket: "PEER True|False" for each, one a line, in that order.
std::string examplePeerVerdicts();
// The example's look at what its connection to the daemon's port reached (reached), on a
// connection to a listener of root that keeps it, one of root that closes it at once, and one of
// uid 65534 that keeps it: "NAME daemon|closed|other" for each, one a line, in that order.
std::string exampleReachVerdicts();

}  // namespace testsupport
