// The obfs4 proxy "shapeshifter-dispatcher": its start, watcher and stop, and the process checks.
#include "ObfsProxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/chrono.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "BackendRequestHandler.h"
#include "ChildLauncher.h"
#include "PeerCheck.h"
#include "ProcessManager.h"
#include "RouteText.h"
#include "Utilities.h"

namespace {

const char* const kProxyListenAddr = "127.0.0.1";
const int kProxyListenPort = 1443;
const int kWatcherPollMs = 500;
// How long the proxy may take to listen on its port, and how often its listener is looked for
// meanwhile (its end is seen at once).
const int kListenWaitMs = 10000;
const int kListenCheckMs = 20;
const char* const kPortTakenLine =
    "The obfs4 proxy's port 127.0.0.1:1443 is held by another process: OpenVPN is not started";
const char* const kNoListenerLine =
    "The obfs4 proxy does not listen on its port 127.0.0.1:1443: OpenVPN is not started";
const size_t kMaxCertificateLength = 256;  // an obfs4 certificate has 70 characters

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> labelsOf(const std::string& host) {
    std::vector<std::string> labels;
    size_t begin = 0;
    for (size_t dot; (dot = host.find('.', begin)) != std::string::npos; begin = dot + 1) {
        labels.push_back(host.substr(begin, dot - begin));
    }
    labels.push_back(host.substr(begin));
    return labels;
}

bool isHostLabel(const std::string& label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (char c : label) {
        if (!isAsciiAlnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

// The certificate's own alphabet (base64) only: it is written into the options text unescaped.
bool isObfsCertificate(const std::string& cert) {
    if (cert.empty() || cert.size() > kMaxCertificateLength) {
        return false;
    }
    for (char c : cert) {
        if (!isAsciiAlnum(c) && c != '+' && c != '/' && c != '=') {
            return false;
        }
    }
    return true;
}

// A dotted IPv4 address or a host name of RFC 1123 labels whose last label is not all digits
// (so that a malformed address is not taken for a name).
bool isObfsHost(const std::string& host) {
    if (isDottedIPv4(host)) {
        return true;
    }
    if (host.empty() || host.size() > 253) {
        return false;
    }
    const std::vector<std::string> labels = labelsOf(host);
    for (const std::string& label : labels) {
        if (!isHostLabel(label)) {
            return false;
        }
    }
    return !isDigits(labels.back());
}

// How a child ended: "exited, status = 1", "killed by signal 9", ...
std::string describeEnd(const siginfo_t& end) {
    switch (end.si_code) {
        case CLD_EXITED:
            return "exited, status = " + std::to_string(end.si_status);
        case CLD_KILLED:
        case CLD_DUMPED:
            return "killed by signal " + std::to_string(end.si_status);
        case CLD_STOPPED:
        case CLD_TRAPPED:
            return "stopped by signal " + std::to_string(end.si_status);
        case CLD_CONTINUED:
            return "continued";
        default:
            return "ended";
    }
}

// waitid on one child without blocking; `flags` adds WNOWAIT to leave it uncollected.
// 0 with end.si_pid 0 while it runs.
int waitChild(pid_t pid, siginfo_t& end, int flags) {
    std::memset(&end, 0, sizeof end);
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED | WNOHANG | flags);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Whether a socket of this namespace holds 127.0.0.1:1443, listening or bound: a socket may
// take the address beside a closed connection's leftovers, not beside a bound one.
bool proxyPortTaken() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return true;  // unknown: not the daemon's
    }
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kProxyListenPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken =
        ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    ::close(probe);
    return taken;
}

// Waits until the listener on 127.0.0.1:1443 is the proxy `pid`'s own (true), the proxy has
// ended or the time is up (false). The proxy's end wakes the wait at once.
bool awaitProxyListener(pid_t pid) {
    const int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool listening = false;
    for (int waited = 0;
         !(listening = loopbackListenerOf(kProxyListenPort, pid)) && waited < kListenWaitMs;
         waited += kListenCheckMs) {
        if (exitFd >= 0) {
            pollfd ended{exitFd, POLLIN, 0};
            if (::poll(&ended, 1, kListenCheckMs) > 0) {
                break;
            }
        } else {
            boost::this_thread::sleep_for(boost::chrono::milliseconds(kListenCheckMs));
        }
    }
    if (exitFd >= 0) {
        ::close(exitFd);
    }
    return listening;
}

}  // namespace

void ObfsProxyProcess::launch(const std::vector<std::string>& argv) {
    // The proxy must not hold the daemon's sockets (the request port, the callback connection),
    // nor inherit the signal mask of the daemon's threads, which block its termination signals.
    const std::string program = argv.empty() ? std::string() : argv.front();
    const childprocess::Launch started = childprocess::launchChild(program, argv);
    if (started.error != 0) {
        throw std::system_error(started.error, std::generic_category(), program);
    }
    pid = started.pid;
    collected = false;
}

bool ObfsProxyProcess::running(siginfo_t& end) {
    std::memset(&end, 0, sizeof end);
    if (!valid() || collected) {
        return false;
    }
    if (waitChild(pid, end, 0) != 0) {
        collected = true;  // not ours to wait for any more
        return false;
    }
    if (end.si_pid == 0) {
        return true;
    }
    collected = true;
    return false;
}

bool ObfsProxyProcess::terminate() {
    if (!valid() || collected) {
        return true;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    collected = true;
    return result == pid;
}

void ObfsProxyProcess::reset() {
    pid = 0;
    collected = false;
}

bool BackendRequestHandler::startObfsProxy(const fw_request::OvpnStartArgs& args) {
    if (!isObfsProxy) {
        return true;
    }
    // Refused before anything starts; the values are not logged, a newline would forge lines.
    if (!isObfsCertificate(args.obfsProxyCert)) {
        writeLog("Refused obfs proxy certificate");
        return false;
    }
    if (!isObfsHost(args.obfsProxyHost)) {
        writeLog("Refused obfs proxy host");
        return false;
    }
    if (args.obfsProxyPort < 1 || args.obfsProxyPort > 65535) {
        writeLog("Refused obfs proxy port: " + std::to_string(args.obfsProxyPort));
        return false;
    }
    {
        // The engine callbacks read it under mt; mt is never taken while obfsMutex is held.
        boost::lock_guard<boost::mutex> lock(mt);
        obfsProxyHost = args.obfsProxyHost;
        obfsProxyPort = args.obfsProxyPort;
    }
    boost::unique_lock<boost::mutex> lock(obfsMutex);
    // One proxy at a time: the one an earlier start left is ended, not orphaned.
    endObfsProxy();

    const std::string workDir = getWorkDirName();
    const std::string program = workDir + obfsProxyBinary;
    boost::system::error_code error;
    if (!boost::filesystem::exists(program, error)) {
        traceDebug("No obfs proxy file: " + program);
        writeLog("No obfs proxy file: " + program);
        return false;
    }
    const std::string stateDir = workDir + obfsOutputDirectory;
    if (!boost::filesystem::exists(stateDir, error) &&
        !boost::filesystem::create_directories(stateDir, error)) {
        traceDebug("Cannot create directory: " + stateDir);
        return false;
    }
    const std::string options =
        std::string("{\"cert\": \"") + args.obfsProxyCert + "\", \"iat-mode\": \"1\"}";
    // OpenVPN hands its whole stream to whoever listens on the proxy's port: it must be the
    // proxy started here, never a process of another user that took the port first.
    if (proxyPortTaken()) {
        lock.unlock();
        refuseObfsProxy(kPortTakenLine);
        return false;
    }
    const std::vector<std::string> argv = {
        program,
        "-transparent",
        "-client",
        "-state",
        stateDir,
        "-target",
        args.obfsProxyHost + ":" + std::to_string(args.obfsProxyPort),
        "-transports",
        "obfs4",
        "-options",
        options,
        "-logLevel",
        "DEBUG",
        "-enableLogging",
        "-proxylistenaddr",
        std::string(kProxyListenAddr) + ":" + std::to_string(kProxyListenPort)};
    try {
        obfsProxyProcess.launch(argv);
    } catch (const std::exception& e) {
        writeLog(std::string("Cannot start the obfs proxy: ") + e.what());
        return false;
    }
    // posix_spawn returns once the program runs, so it runs now or has ended already.
    siginfo_t end;
    if (!obfsProxyProcess.running(end)) {
        writeLog("Obfs proxy process " + describeEnd(end));
        obfsProxyProcess.reset();
        return false;
    }
    if (!awaitProxyListener(obfsProxyProcess.id())) {
        if (!obfsProxyProcess.running(end)) {
            writeLog("Obfs proxy process " + describeEnd(end));
        }
        endObfsProxy();
        lock.unlock();
        refuseObfsProxy(proxyPortTaken() ? kPortTakenLine : kNoListenerLine);
        return false;
    }
    obfsProxyPid = obfsProxyProcess.id();
    writeLog("Obfs proxy PID: " + std::to_string(obfsProxyPid));
    try {
        obfsWatcher = boost::thread(&BackendRequestHandler::watchObfsProxyProcess, this);
    } catch (const std::exception& e) {
        writeLog(std::string("Cannot watch the obfs proxy: ") + e.what());
        endObfsProxy();
        return false;
    }
    ProcessManager::saveObfsProxyPid(obfsProxyPid);
    return true;
}

void BackendRequestHandler::refuseObfsProxy(const std::string& why) {
    writeLog(why);
    if (FrontendResponder* callbacks = responder.load()) {
        try {
            callbacks->sendOvpnLogs(why + "\r\n");
        } catch (const std::exception& e) {
            traceDebug(std::string("sendOvpnLogs: ") + e.what());
        }
    }
}

void BackendRequestHandler::stopObfsProxy() {
    boost::lock_guard<boost::mutex> lock(obfsMutex);
    endObfsProxy();
}

void BackendRequestHandler::endObfsProxy() {
    // The watcher goes first: it must neither report this kill nor read what changes below.
    stopThread(obfsWatcher);
    if (obfsProxyProcess.valid()) {
        if (obfsProxyProcess.terminate()) {
            obfsProxyPid = 0;
        } else {
            traceDebug("Error during the obfs proxy process termination");
        }
        obfsProxyProcess.reset();
    }
}

void BackendRequestHandler::watchObfsProxyProcess() {
    try {
        do {
            boost::this_thread::sleep_for(boost::chrono::milliseconds(kWatcherPollMs));
        } while (!isChildProcessExited(obfsProxyPid));
        if (FrontendResponder* callbacks = responder.load()) {
            callbacks->sendObfsCertError();
        }
    } catch (const std::exception& e) {
        // The front end may be gone; the watcher ends either way.
        traceDebug(std::string("BackendRequestHandler::watchObfsProxyProcess: ") + e.what());
    }
}

bool BackendRequestHandler::isChildProcessExited(int64_t pid) {
    // waitid on 0 or -1 would take any child, OpenVPN's included.
    if (pid <= 0 || pid > INT_MAX) {
        writeLog("Obfs proxy process cannot be waited for: no process id");
        return true;
    }
    siginfo_t end;
    if (waitChild(static_cast<pid_t>(pid), end, WNOWAIT) != 0) {
        const int error = errno;
        writeLog("Obfs proxy process cannot be waited for: " +
                 std::system_category().message(error));
        return true;
    }
    if (end.si_pid == 0) {
        return false;
    }
    writeLog("Obfs proxy process " + describeEnd(end));
    return true;
}

void BackendRequestHandler::stopThread(boost::thread& thread) {
    if (thread.joinable()) {
        thread.interrupt();
        thread.join();
    }
}
