// The obfs4 proxy "shapeshifter-dispatcher": its checks, start, watcher and stop.
#include "processes/ObfsProxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "ChildLauncher.h"
#include "base/Utilities.h"
#include "host/RouteText.h"
#include "processes/ProcessManager.h"
#include "requests/PeerCheck.h"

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

// Waits until the listener on 127.0.0.1:1443 is the proxy's own (true), the proxy has ended or
// the time is up (false). The proxy's end wakes the wait at once.
bool awaitProxyListener(const childprocess::ProcessHandle& proxy) {
    for (int waited = 0; waited < kListenWaitMs; waited += kListenCheckMs) {
        if (loopbackListenerOf(kProxyListenPort, proxy.id())) {
            return true;
        }
        if (proxy.awaitEnd(kListenCheckMs)) {
            return false;
        }
    }
    return loopbackListenerOf(kProxyListenPort, proxy.id());
}

// Logs how the collected proxy ended.
void logEnd(const siginfo_t& end) { writeLog("Obfs proxy process " + describeEnd(end)); }

// Interrupts `thread` and joins it. Never from `thread` itself.
void stopThread(boost::thread& thread) {
    if (thread.joinable()) {
        thread.interrupt();
        thread.join();
    }
}

// Runs a sink of the owner; what it throws is traced and dropped.
template <class Call>
void tellOwner(const char* what, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        traceDebug(std::string(what) + ": " + e.what());
    }
}

}  // namespace

ObfsProxyRunner::ObfsProxyRunner(Sinks sinks) : sinks(std::move(sinks)) {}

ObfsProxyRunner::~ObfsProxyRunner() { stop(); }

bool ObfsProxyRunner::start(const std::string& host, int32_t port, const std::string& certificate) {
    // Refused before anything starts; the values are not logged, a newline would forge lines.
    if (!isObfsCertificate(certificate)) {
        writeLog("Refused obfs proxy certificate");
        return false;
    }
    if (!isObfsHost(host)) {
        writeLog("Refused obfs proxy host");
        return false;
    }
    if (port < 1 || port > 65535) {
        writeLog("Refused obfs proxy port: " + std::to_string(port));
        return false;
    }
    if (sinks.accepted) {
        sinks.accepted(host, port);
    }
    boost::unique_lock<boost::mutex> lock(mutex);
    // One proxy at a time: the one an earlier start left is ended, not orphaned.
    end();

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
        std::string("{\"cert\": \"") + certificate + "\", \"iat-mode\": \"1\"}";
    // OpenVPN hands its whole stream to whoever listens on the proxy's port: it must be the
    // proxy started here, never a process of another user that took the port first.
    if (proxyPortTaken()) {
        lock.unlock();
        refuse(kPortTakenLine);
        return false;
    }
    const std::vector<std::string> argv = {
        program,
        "-transparent",
        "-client",
        "-state",
        stateDir,
        "-target",
        host + ":" + std::to_string(port),
        "-transports",
        "obfs4",
        "-options",
        options,
        "-logLevel",
        "DEBUG",
        "-enableLogging",
        "-proxylistenaddr",
        std::string(kProxyListenAddr) + ":" + std::to_string(kProxyListenPort)};
    // The proxy must not hold the daemon's sockets (the request port, the callback connection),
    // nor inherit the signal mask of the daemon's threads, which block its termination signals.
    childprocess::Launch started = childprocess::launchChild(program, argv);
    if (started.error != 0) {
        writeLog(std::string("Cannot start the obfs proxy: ") +
                 std::system_error(started.error, std::generic_category(), program).what());
        return false;
    }
    process = std::move(started.process);
    // posix_spawn returns once the program runs, so it runs now or has ended already.
    siginfo_t ended;
    if (process.collect(ended) != childprocess::Collected::Running) {
        logEnd(ended);
        process = childprocess::ProcessHandle();
        return false;
    }
    if (!awaitProxyListener(process)) {
        if (process.collect(ended) != childprocess::Collected::Running) {
            logEnd(ended);
        }
        end();
        lock.unlock();
        refuse(proxyPortTaken() ? kPortTakenLine : kNoListenerLine);
        return false;
    }
    const pid_t pid = process.id();
    writeLog("Obfs proxy PID: " + std::to_string(pid));
    try {
        watcher = boost::thread(&ObfsProxyRunner::watch, this);
    } catch (const std::exception& e) {
        writeLog(std::string("Cannot watch the obfs proxy: ") + e.what());
        end();
        return false;
    }
    ProcessManager::saveObfsProxyPid(pid);
    return true;
}

void ObfsProxyRunner::refuse(const std::string& why) {
    writeLog(why);
    if (sinks.refused) {
        tellOwner("sendOvpnLogs", [&] { sinks.refused(why); });
    }
}

void ObfsProxyRunner::stop() {
    boost::lock_guard<boost::mutex> lock(mutex);
    end();
}

void ObfsProxyRunner::end() {
    // The watcher goes first: it must neither report this kill nor read what changes below.
    stopThread(watcher);
    if (!process.valid()) {
        return;
    }
    if (process.end(0) == childprocess::Ending::NotSignalled) {
        traceDebug("Error during the obfs proxy process termination");
    }
    siginfo_t ended;
    process.collect(ended);
    process = childprocess::ProcessHandle();
}

void ObfsProxyRunner::watch() {
    try {
        while (!process.awaitEnd(kWatcherPollMs)) {
            boost::this_thread::interruption_point();
        }
        siginfo_t ended;
        if (process.collect(ended) == childprocess::Collected::Now) {
            logEnd(ended);
        } else {
            writeLog("Obfs proxy process cannot be waited for");
        }
        if (sinks.ended) {
            tellOwner("ObfsProxyRunner::watch", sinks.ended);
        }
    } catch (const boost::thread_interrupted&) {
        // stop ends the proxy itself.
    }
}
