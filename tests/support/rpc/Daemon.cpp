#include "Daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Eventually.h"

namespace testsupport {

namespace {

// A socket bound to a free port on 127.0.0.1; its port goes to `port`.
int boundLoopbackSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

int freeLoopbackPort() {
    int port = 0;
    ::close(boundLoopbackSocket(port));
    return port;
}

BusyLoopbackPort::BusyLoopbackPort() : fd(boundLoopbackSocket(number)) {
    if (::listen(fd, 1) != 0) {
        throw std::runtime_error("cannot listen on a loopback port");
    }
}

BusyLoopbackPort::~BusyLoopbackPort() { ::close(fd); }

DaemonDir::DaemonDir() {
    if (run("cp -a " + shellQuote(std::string(QUILLON_RUN_DIR) + "/.") + " " +
            shellQuote(dir.path())) != 0) {
        throw std::runtime_error("cannot copy the daemon's run directory " QUILLON_RUN_DIR);
    }
}

DaemonProcess::DaemonProcess(const DaemonDir& dir, int port, const NetNamespace* ns,
                             const std::vector<BindMount>& mounts) {
    child.start({dir.daemon(), std::to_string(port)}, logDir.file("output"), ns, mounts);
}

PythonFrontEnd::PythonFrontEnd(int daemonPort, const NetNamespace* ns) {
    const std::string fifo = dir.file("commands");
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        throw std::runtime_error("cannot make the front end's command pipe");
    }
    process.start({QUILLON_SYSTEM_PYTHON, QUILLON_RPC_PEER, QUILLON_RPC_GEN_PY, "frontend",
                   std::to_string(daemonPort), fifo},
                  dir.file("output"), ns);
    if (!process.waitForOutput("\n", 10000)) {
        throw std::runtime_error("the front end did not start: " + process.output());
    }
    port = std::stoi(process.output().substr(5));
    // The front end opens the pipe for reading once it serves; until then there is no reader.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    const size_t before = linesStartingWith("result ").size();
    const std::string line = command + "\n";
    if (::write(commands, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return "";
    }
    std::string result;
    eventually(
        [&] {
            const auto results = linesStartingWith("result ");
            if (results.size() <= before) {
                return false;
            }
            result = results[before];
            return true;
        },
        std::chrono::milliseconds(timeoutMs));
    // "method -> value": the method's name is the command's first word.
    const auto space = result.find(' ');
    return space == std::string::npos ? result : result.substr(space + 1);
}

std::string PythonFrontEnd::startOpenVPN(const std::string& configText, const std::string& fields) {
    const std::string path = dir.file("config" + std::to_string(++configs));
    writeFile(path, configText, 0600);
    return request("startOpenVPN " + path + (fields.empty() ? "" : " " + fields));
}

bool PythonFrontEnd::waitForCallback(const std::string& call, int timeoutMs, std::size_t from) {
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

}  // namespace testsupport
