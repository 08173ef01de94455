/*
 * Sets up the daemon and its clients for tests: loopback ports, sockets handed to the daemon
 * through the LISTEN_* variables, and a copied run directory. Commands run the daemon in a private
 * mount namespace with a scratch /var. PythonFrontEnd drives a Python peer through a named pipe,
 * one command per line. It pairs each command with the result line at the same index in the peer's
 * output and collects callback lines. TemporaryMember writes passwd and group files with fresh
 * users to bind-mount over /etc. The example helpers run Python snippets against the example front
 * end and return their output.
 */
#include "Daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Eventually.h"
#include "ScriptedEngine.h"

namespace testsupport {

namespace {

// A socket bound to a free port on 127.0.0.1; its port goes to `port`.
int boundLoopbackSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Port 0 in the address lets the kernel pick a free port; getsockname reads the chosen one
    // back.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// `text` as a JSON string; bytes of 0x80 and above pass as they are (UTF-8).
std::string jsonString(const std::string& text) {
    std::string json = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}

}  // namespace

std::vector<std::string> runAs(const TestUser& user, const std::vector<std::string>& argv) {
    // setpriv sets the real and effective uid and gid and clears supplementary groups before
    // running argv.
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                        "--regid=" + std::to_string(user.gid), "--clear-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

int freeLoopbackPort() {
    int port = 0;
    ::close(boundLoopbackSocket(port));
    return port;
}

BusyLoopbackPort::BusyLoopbackPort() : fd(boundLoopbackSocket(number)) {
    // Keeps the port bound and listening while the object lives, so connections to it are accepted
    // into its queue and other binds to it fail.
    if (::listen(fd, 1) != 0) {
        throw std::runtime_error("cannot listen on a loopback port");
    }
}

BusyLoopbackPort::~BusyLoopbackPort() { ::close(fd); }

HandedOverSocket::HandedOverSocket(Kind kind, const std::string& address) {
    // Only Kind::Listening calls listen, with backlog 16. Datagram picks SOCK_DGRAM and any other
    // kind a stream socket. Port 0 in the address lets the kernel choose.
    fd = ::socket(AF_INET, (kind == Kind::Datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    socklen_t length = sizeof(bound);
    if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        (kind == Kind::Listening && ::listen(fd, 16) != 0)) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot make the socket to hand over on " + address);
    }
    number = ntohs(bound.sin_port);
}

HandedOverSocket::~HandedOverSocket() { ::close(fd); }

// A prefix for the daemon's argv. sh sets LISTEN_PID to its own pid, which exec keeps, then moves
// the socket to descriptor 3, where LISTEN_FDS counting starts, and closes the original number.
// The trailing "sh" becomes $0, so "$@" is only the appended command. The socket must already be
// inheritable, as Inheritable makes it.
std::vector<std::string> HandedOverSocket::launcher(const std::string& count) const {
    // The shell's process becomes the daemon's: $$ is the daemon's pid.
    const std::string held = std::to_string(fd);
    return {"/bin/sh", "-c",
            "export LISTEN_PID=$$ LISTEN_FDS=" + shellQuote(count) +
                " LISTEN_FDNAMES=request; exec \"$@\"" +
                (fd == 3 ? "" : " 3<&" + held + " " + held + "<&-"),
            "sh"};
}

// Clears close-on-exec while the object lives, so a child started meanwhile inherits the socket;
// the destructor sets it again.
HandedOverSocket::Inheritable::Inheritable(const HandedOverSocket& socket) : fd(socket.fd) {
    ::fcntl(fd, F_SETFD, 0);
}

HandedOverSocket::Inheritable::~Inheritable() { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

std::string HandedOverSocket::inode() const {
    struct stat info {};
    ::fstat(fd, &info);
    // Same form as a socket's /proc/<pid>/fd link target, so a test can compare it with what a
    // process holds.
    return "socket:[" + std::to_string(info.st_ino) + "]";
}

DaemonDir::DaemonDir(Engine engine) {
    // The trailing /. copies the directory's contents, and -a keeps modes and links. The scripted
    // engine then replaces the daemon binary and adds its command FIFO.
    if (run("cp -a " + shellQuote(std::string(QUILLON_RUN_DIR) + "/.") + " " +
            shellQuote(dir.path())) != 0) {
        throw std::runtime_error("cannot copy the daemon's run directory " QUILLON_RUN_DIR);
    }
    if (engine == Engine::Scripted &&
        (run("cp " + shellQuote(QUILLON_SCRIPTED_DAEMON) + " " + shellQuote(daemon())) != 0 ||
         ::mkfifo(file(ScriptedEngine::commandsName()).c_str(), 0600) != 0)) {
        throw std::runtime_error("cannot lay out the daemon's test build " QUILLON_SCRIPTED_DAEMON);
    }
}

std::string DaemonDir::text(const std::string& name) const {
    // A missing file gives an empty string, so absence and an empty file look the same.
    return ::access(file(name).c_str(), F_OK) == 0 ? readFile(file(name)) : "";
}

ScratchVar::ScratchVar() {
    // Creates run and db inside the scratch directory that daemonCommand and DaemonProcess bind
    // over /var.
    runOrFail("mkdir -p " + shellQuote(dir.file("run")) + " " + shellQuote(dir.file("db")));
}

std::string daemonCommand(const DaemonDir& dir, const ScratchVar& scratch,
                          const std::vector<std::string>& arguments) {
    // unshare gives the shell a private mount namespace, so the bind over /var stays out of the
    // host's view. $0 is the scratch source and "$@" the daemon with its arguments, each
    // shell-quoted. A failed mount exits 126 before exec.
    std::string command =
        "unshare --mount --propagation private /bin/sh -c "
        "'mount --bind \"$0\" /var || exit 126; exec \"$@\"' " +
        shellQuote(scratch.mount().source) + " " + shellQuote(dir.daemon());
    for (const std::string& argument : arguments) {
        command += " " + shellQuote(argument);
    }
    return command;
}

DaemonProcess::DaemonProcess(const DaemonDir& dir, int port, const NetNamespace* ns,
                             const std::vector<BindMount>& mounts,
                             const std::vector<std::string>& launcher) {
    // argv order: the launcher prefix, then under ThreadSanitizer an env call, then the daemon and
    // its port.
    std::vector<std::string> argv = launcher;
#if defined(__SANITIZE_THREAD__)
    // The daemon ends with _exit when its front end has gone, by design, while engine threads and
    // the connection threads the Thrift server (not instrumented) joins only lazily still exist:
    // thread-leak reports would be about that exit only. Races are still reported.
    const char* inherited = std::getenv("TSAN_OPTIONS");
    const std::string options = std::string("TSAN_OPTIONS=") +
                                (inherited != nullptr ? std::string(inherited) + ":" : "") +
                                "report_thread_leaks=0";
    argv.insert(argv.end(), {"/usr/bin/env", options});
#endif
    argv.insert(argv.end(), {dir.daemon(), std::to_string(port)});
    std::vector<BindMount> allMounts = mounts;
    // A /var mount the caller passes wins; otherwise the scratch /var is added.
    if (std::none_of(mounts.begin(), mounts.end(),
                     [](const BindMount& mount) { return mount.target == "/var"; })) {
        allMounts.push_back(scratchVar.mount());
    }
    child.start(argv, logDir.file("output"), ns, allMounts);
}

PythonFrontEnd::PythonFrontEnd(int daemonPort, const NetNamespace* ns,
                               std::optional<TestUser> runningAs)
    : user(runningAs) {
    const std::string fifo = dir.file("commands");
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        throw std::runtime_error("cannot make the front end's command pipe");
    }
    // Both the directory and the FIFO go to the front end's user when one is given, so a process
    // running as that user can open them.
    handOver(dir.path());
    handOver(fifo);
    const std::vector<std::string> argv = {QUILLON_SYSTEM_PYTHON,      QUILLON_RPC_PEER,
                                           QUILLON_RPC_GEN_PY,         "frontend",
                                           std::to_string(daemonPort), fifo};
    process.start(user ? runAs(*user, argv) : argv, dir.file("output"), ns);
    if (!process.waitForOutput("\n", 10000)) {
        throw std::runtime_error("the front end did not start: " + process.output());
    }
    // The first output line is read as five characters followed by the port number; stoi stops at
    // the newline and throws if no number follows.
    port = std::stoi(process.output().substr(5));
    // The front end opens the pipe for reading once it serves; until then there is no reader.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while no reader has it open.
    // This polls every 10 ms for up to 10 s, and any other error throws at once. O_NONBLOCK is
    // cleared afterwards, so later writes block rather than fail when the pipe is full.
    while ((commands = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the front end does not read its commands");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::fcntl(commands, F_SETFL, 0);
}

PythonFrontEnd::~PythonFrontEnd() {
    if (commands >= 0) {
        ::close(commands);
    }
}

void PythonFrontEnd::handOver(const std::string& path) const {
    // Without a user nothing changes hands; with one, a failed chown throws.
    if (user && ::chown(path.c_str(), user->uid, user->gid) != 0) {
        throw std::runtime_error("cannot give " + path + " to the front end's user");
    }
}

std::vector<std::string> PythonFrontEnd::linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::istringstream in(process.output());
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line.substr(prefix.size()));
        }
    }
    return lines;
}

std::string PythonFrontEnd::request(const std::string& command, int timeoutMs) {
    return result(send(command), timeoutMs);
}

// Returns the index of this command's result line: the third command sent gets 2. A failed or
// short write returns kNotSent without advancing sentLines.
std::size_t PythonFrontEnd::send(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(commands, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return kNotSent;
    }
    // The front end answers every line with one result line, in the order of the lines.
    return sentLines++;
}

// Waits until more than `sent` result lines exist and takes the one at that index. If the wait
// ends first, result stays empty, and so does the value returned.
std::string PythonFrontEnd::result(std::size_t sent, int timeoutMs) const {
    if (sent == kNotSent) {
        return "";
    }
    std::string result;
    eventually(
        [&] {
            const auto results = linesStartingWith("result ");
            if (results.size() <= sent) {
                return false;
            }
            result = results[sent];
            return true;
        },
        std::chrono::milliseconds(timeoutMs));
    // "method -> value": the method's name is the command's first word.
    const auto space = result.find(' ');
    // Drops the first word, the method name, with its space; a line without a space is returned
    // whole.
    return space == std::string::npos ? result : result.substr(space + 1);
}

// fields holds space-separated name=value words: "isKillSwitch=1 obfsProxyPort=443" sets those
// two. A word without = gives an empty value, which stoi rejects for the numeric fields. An
// unknown name throws invalid_argument.
std::string PythonFrontEnd::startOpenVPN(const std::string& configText, const std::string& fields) {
    fw_request::OvpnStartArgs args;
    args.configText = configText;
    std::istringstream words(fields);
    std::string word;
    while (words >> word) {
        const std::size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        if (name == "obfsProxyHost") {
            args.obfsProxyHost = value;
        } else if (name == "obfsProxyCert") {
            args.obfsProxyCert = value;
        } else if (name == "isKillSwitch") {
            args.isKillSwitch = std::stoi(value);
        } else if (name == "isForceDNSSetup") {
            args.isForceDNSSetup = std::stoi(value);
        } else if (name == "isObfsProxy") {
            args.isObfsProxy = std::stoi(value);
        } else if (name == "obfsProxyPort") {
            args.obfsProxyPort = std::stoi(value);
        } else {
            throw std::invalid_argument("no OvpnStartArgs field " + name);
        }
    }
    return startOpenVPN(args);
}

std::string PythonFrontEnd::startOpenVPN(const fw_request::OvpnStartArgs& args) {
    std::ostringstream json;
    json << "{\"configText\": " << jsonString(args.configText)
         << ", \"isKillSwitch\": " << args.isKillSwitch
         << ", \"isForceDNSSetup\": " << args.isForceDNSSetup
         << ", \"isObfsProxy\": " << args.isObfsProxy
         << ", \"obfsProxyHost\": " << jsonString(args.obfsProxyHost)
         << ", \"obfsProxyPort\": " << args.obfsProxyPort
         << ", \"obfsProxyCert\": " << jsonString(args.obfsProxyCert) << "}";
    // A new numbered file per call (start1.json, start2.json, ...), so earlier requests' files
    // remain. Mode 0600 plus handOver make it readable by the front end's user when one is given.
    const std::string path = dir.file("start" + std::to_string(++configs) + ".json");
    writeFile(path, json.str(), 0600);
    handOver(path);
    return request("startOpenVPN " + path);
}

bool PythonFrontEnd::waitForCallback(const std::string& call, int timeoutMs, std::size_t from) {
    // Only callbacks at index `from` and later count, so a caller can pass the count it saw before
    // acting and skip earlier ones; matching is by prefix.
    return eventually(
        [&] {
            const std::vector<std::string> lines = callbacks();
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i].rfind(call, 0) == 0) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::milliseconds(timeoutMs));
}

std::vector<std::string> PythonFrontEnd::callbacks() const {
    return linesStartingWith("callback ");
}

void PythonFrontEnd::kill() { process.stop(); }

TemporaryMember::TemporaryMember(int count) : groupName(uniqueName("qg")) {
    const std::string passwd = readFile("/etc/passwd");
    const std::string groups = readFile("/etc/group");
    // Ids that neither file uses, so that nobody else on the host is taken for a user made here.
    std::set<unsigned long> used;
    for (const std::string* table : {&passwd, &groups}) {
        std::istringstream lines(*table);
        for (std::string line; std::getline(lines, line);) {
            // The third colon-separated field is the uid in passwd and the gid in group. Both go
            // into one set, so a new id is unused as either.
            const std::size_t first = line.find(':');
            const std::size_t second =
                first == std::string::npos ? first : line.find(':', first + 1);
            if (second != std::string::npos) {
                used.insert(std::strtoul(line.c_str() + second + 1, nullptr, 10));
            }
        }
    }
    // Starts at 61000 plus the pid modulo 3000, so test processes running at once tend to start
    // apart: pid 12345 starts at 61345.
    unsigned long id = 61000 + static_cast<unsigned long>(::getpid()) % 3000;
    // Skips used ids and records the one it returns, so the group and every user get distinct ids.
    const auto nextId = [&] {
        while (used.count(id) != 0) {
            ++id;
        }
        used.insert(id);
        return id;
    };
    const unsigned long groupId = nextId();
    std::string users;
    std::string memberNames;
    // Supplementary members, and the outsider last: the primary group of each is nobody's.
    for (int n = 0; n <= count; ++n) {
        const unsigned long uid = nextId();
        const std::string userName = uniqueName(n < count ? "qm" : "qo");
        // Every user's primary group is nobody's gid, so membership in the new group comes only
        // from the group file.
        users += userName + ":x:" + std::to_string(uid) + ":" + std::to_string(kNobody.gid) +
                 "::/nonexistent:/usr/sbin/nologin\n";
        const TestUser user{static_cast<uid_t>(uid), kNobody.gid};
        if (n < count) {
            members.push_back(user);
            memberNames += (n == 0 ? "" : ",") + userName;
        } else {
            stranger = user;
        }
    }
    // The host's entries plus the new lines go to the temporary directory; mounts() binds these
    // copies over /etc.
    writeFile(dir.file("passwd"), passwd + users);
    writeFile(dir.file("group"),
              groups + groupName + ":x:" + std::to_string(groupId) + ":" + memberNames + "\n");
}

std::vector<BindMount> TemporaryMember::mounts() const {
    return {{dir.file("passwd"), "/etc/passwd"}, {dir.file("group"), "/etc/group"}};
}

void TemporaryMember::allowIn(const DaemonDir& daemonDir) const {
    // Overwrites quillon.conf in the daemon's directory with a group line naming the new group.
    writeFile(daemonDir.file("quillon.conf"),
              "# who may use the daemon\ngroup=" + groupName + "\n");
}

std::string exampleFrontEndPath() { return QUILLON_EXAMPLE_FRONT_END; }

void startExampleFrontEnd(ChildProcess& process, int daemonPort, const std::string& configFile,
                          const std::string& user, const std::string& password,
                          const std::string& output, const NetNamespace* ns,
                          std::optional<TestUser> asUser) {
    const std::vector<std::string> argv = {QUILLON_SYSTEM_PYTHON,
                                           QUILLON_EXAMPLE_FRONT_END,
                                           QUILLON_RPC_GEN_PY,
                                           std::to_string(daemonPort),
                                           configFile,
                                           user,
                                           password};
    // Under asUser the argv is wrapped by runAs, so the example runs with that uid and gid and no
    // supplementary groups.
    process.start(asUser ? runAs(*asUser, argv) : argv, output, ns);
}

namespace {

// Loads the example as a module (its first argument is the generated code's folder) and asks
// its held_by_root about an accepted connection from each peer, a child process of that uid that
// holds its end until the verdict is in.
const char* const kExamplePeerVerdicts = R"PY(
import importlib.util, os, socket, sys, time
sys.argv = [sys.argv[1], sys.argv[2]]
spec = importlib.util.spec_from_file_location("example", sys.argv[0])
example = importlib.util.module_from_spec(spec)
spec.loader.exec_module(example)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
for name, uid, closes in [("root", 0, False), ("nobody", 65534, False),
                          ("nobody-closed", 65534, True)]:
    ready, done = os.pipe(), os.pipe()
    child = os.fork()
    if child == 0:
        os.setgid(uid)
        os.setuid(uid)
        peer = socket.create_connection(listener.getsockname())
        peer.sendall(b"x")
        if closes:
            # Until the server has taken the end of the stream (FIN_WAIT2): the kernel then
            # keeps the socket as a time-wait entry, shown as root's.
            own = "0100007F:%04X" % peer.getsockname()[1]
            peer.close()
            while not any(row[1] == own and row[3] == "05"
                          for row in (line.split() for line in open("/proc/net/tcp"))):
                time.sleep(0.005)
        os.write(ready[1], b".")
        os.read(done[0], 1)
        os._exit(0)
    os.read(ready[0], 1)
    connection, _ = listener.accept()
    print(name, example.held_by_root(connection), flush=True)
    os.write(done[1], b".")
    os.waitpid(child, 0)
    connection.close()
)PY";

// Loads the example as a module and asks its `reached` what a connection to a listener reached:
// a listener of root that keeps the connection it accepted, one of root that closes it at once
// (as the daemon does for a user it does not serve), and one of uid 65534 that keeps it, each
// asked once the listener has done so.
const char* const kExampleReachVerdicts = R"PY(
import importlib.util, os, socket, sys
sys.argv = [sys.argv[1], sys.argv[2]]
spec = importlib.util.spec_from_file_location("example", sys.argv[0])
example = importlib.util.module_from_spec(spec)
spec.loader.exec_module(example)
for name, uid, closes in [("root", 0, False), ("root-closing", 0, True),
                          ("nobody", 65534, False)]:
    port, ready, done = os.pipe(), os.pipe(), os.pipe()
    child = os.fork()
    if child == 0:
        os.setgid(uid)
        os.setuid(uid)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        os.write(port[1], b"%d\n" % listener.getsockname()[1])
        accepted, _ = listener.accept()
        if closes:
            accepted.close()
        os.write(ready[1], b".")
        os.read(done[0], 1)
        os._exit(0)
    connection = socket.create_connection(("127.0.0.1", int(os.read(port[0], 16))))
    os.read(ready[0], 1)
    print(name, example.reached(connection, wait=2), flush=True)
    os.write(done[1], b".")
    os.waitpid(child, 0)
    connection.close()
)PY";

// The output of the Python `script` run with the example's path and the generated code's folder.
std::string runExampleScript(const char* script) {
    std::string output;
    // Runs through the shell with stderr merged, so a Python traceback appears in the returned
    // text; the exit status is ignored.
    run(shellQuote(QUILLON_SYSTEM_PYTHON) + " -c " + shellQuote(script) + " " +
            shellQuote(QUILLON_EXAMPLE_FRONT_END) + " " + shellQuote(QUILLON_RPC_GEN_PY) + " 2>&1",
        &output);
    return output;
}

}  // namespace

std::string exampleReachVerdicts() { return runExampleScript(kExampleReachVerdicts); }

std::string examplePeerVerdicts() { return runExampleScript(kExamplePeerVerdicts); }

}  // namespace testsupport
