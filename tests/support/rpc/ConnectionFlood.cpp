#include "ConnectionFlood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

namespace {

// A startOpenVPN call (strict binary header, sequence 0) whose argument record's first field,
// the configuration text, announces 4 MiB - 1 bytes; the text itself never follows.
std::string announcingCall() {
    std::string bytes("\x80\x01\x00\x01", 4);
    const std::string name = "startOpenVPN";
    bytes += std::string("\x00\x00\x00", 3) + static_cast<char>(name.size()) + name;
    bytes += std::string("\x00\x00\x00\x00", 4);  // sequence id
    bytes += std::string("\x0c\x00\x01", 3);      // field 1: the OvpnStartArgs record
    bytes += std::string("\x0b\x00\x01", 3);      // its field 1: configText, a string
    bytes += std::string("\x00\x3f\xff\xff", 4);  // of 4 MiB - 1 bytes
    return bytes + "client\n";
}

// The copy's body: system calls only. Writes the number of sockets made to `report`, then waits
// until `hold` is closed.
[[noreturn]] void flood(int port, std::vector<int>& fds, const std::optional<TestUser>& user,
                        const std::string& call, int report, int hold) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (user &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
         ::setresuid(user->uid, user->uid, user->uid) != 0)) {
        ::_exit(126);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int made = 0;
    for (; made < static_cast<int>(fds.size()); ++made) {
        fds[made] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fds[made] < 0) {
            break;
        }
        ::connect(fds[made], reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // Only the connections that are through by now take the call; the others just wait.
    for (int at = 0; at < made; ++at) {
        const ssize_t sent = ::send(fds[at], call.data(), call.size(), MSG_NOSIGNAL);
        (void)sent;
    }
    const ssize_t written = ::write(report, &made, sizeof made);
    (void)written;
    char byte;
    while (::read(hold, &byte, 1) > 0) {
    }
    ::_exit(0);
}

}  // namespace

ConnectionFlood::ConnectionFlood(int port, int count, std::optional<TestUser> user) {
    const std::string call = announcingCall();
    std::vector<int> fds(static_cast<size_t>(count), -1);
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe for the flood");
    }
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error("no pipe for the flood");
    }
    child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        flood(port, fds, user, call, report[1], hold[0]);
    }
    ::close(report[1]);
    ::close(hold[0]);
    release = hold[1];
    const bool reported =
        child > 0 && ::read(report[0], &sockets, sizeof sockets) == sizeof sockets;
    ::close(report[0]);
    if (!reported) {
        end();
        throw std::runtime_error("the flood did not start");
    }
}

ConnectionFlood::~ConnectionFlood() { end(); }

void ConnectionFlood::end() {
    if (release >= 0) {
        ::close(release);
        release = -1;
    }
    if (child > 0) {
        int status;
        ::waitpid(child, &status, 0);
        child = -1;
    }
}

}  // namespace testsupport
