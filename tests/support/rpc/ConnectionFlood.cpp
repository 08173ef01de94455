/*
 * Helpers that load a loopback TCP listener and read its state back from the kernel. HeldCopy
 * forks the test and runs a body in the child. The child sends back one int through a pipe, then
 * stays parked on a second pipe until end() closes the parent's write end and reaps it.
 * ConnectionFlood and ListenerCrowd use it to hold large numbers of sockets outside the test's own
 * descriptor table. listenerState and establishedConnections parse /proc/thread-self/net/tcp rows
 * for one loopback port.
 */
#include "ConnectionFlood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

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
    // The bytes after the announced length are only the first few of the text, so a reader that
    // honours the length keeps waiting for the rest.
    return bytes + "client\n";
}

// As many descriptors as the hard limit allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Raising the soft limit up to the hard one needs no privilege; if either call fails, the
        // limit stays as it was and the socket loops just stop sooner.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The flood's body in the copy: the number of sockets made.
int flood(int port, std::vector<int>& fds, const std::optional<TestUser>& user,
          const std::string& call) {
    raiseDescriptorLimit();
    // Groups are dropped first, then the gid, then the uid, since after setresuid the process
    // could no longer change the others. Any failure exits with 126 before reporting, so
    // HeldCopy's constructor throws.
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
        // Non-blocking, so connect returns at once instead of stalling on connections the full
        // accept queue leaves half open. A failed socket call, such as at the descriptor limit,
        // ends the loop, and made counts only the sockets created.
        fds[made] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fds[made] < 0) {
            break;
        }
        ::connect(fds[made], reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // Only the connections that are through by now take the call; the others just wait.
    for (int at = 0; at < made; ++at) {
        // On a socket whose handshake has not finished, send fails and that connection gets
        // nothing. MSG_NOSIGNAL keeps a reset peer from ending the copy with SIGPIPE.
        const ssize_t sent = ::send(fds[at], call.data(), call.size(), MSG_NOSIGNAL);
        (void)sent;
    }
    return made;
}

// The crowd's body in one copy: listeners on ports 1024 and up of `address`; how many.
int listenOn(in_addr_t address, int count) {
    raiseDescriptorLimit();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    int made = 0;
    // Ports where bind or listen fails, such as ones already in use, are closed and skipped. The
    // loop stops once count listeners exist or port 65535 has been tried.
    for (int port = 1024; made < count && port <= 65535; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::listen(fd, 1) == 0) {
            ++made;
        } else {
            ::close(fd);
        }
    }
    return made;
}

// Listeners per copy: below the usual hard descriptor limit of 20,000.
const int kListenersPerCopy = 15000;

}  // namespace

ListenerState listenerState(int port) {
    ListenerState state;
    // /proc/thread-self shows the table of the calling thread's network namespace, not necessarily
    // the process's.
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, status, queues, timer, retransmits, uid,
            timeout, inode;
        if (!(fields >> slot >> localAddress >> remoteAddress >> status >> queues >> timer >>
              retransmits >> uid >> timeout >> inode) ||
            localAddress != local) {
            continue;
        }
        // The queues column is tx:rx in hex; the part after the colon is the receive queue, so
        // "00000000:0000001A" gives 26.
        const std::string::size_type colon = queues.find(':');
        const unsigned long received =
            colon == std::string::npos ? 0 : std::stoul(queues.substr(colon + 1), nullptr, 16);
        // 0A is LISTEN and 01 ESTABLISHED; since rows are matched on the local column, established
        // rows here are the server's ends.
        if (status == "0A") {
            // A listener's receive queue is its accept queue.
            state.listening = true;
            state.queued = static_cast<int>(received);
        } else if (status == "01" && inode != "0") {
            // Without an inode an established connection is still in the accept queue.
            ++state.taken;
            // Counts connections, not bytes: any non-zero receive queue adds one.
            state.unread += received > 0 ? 1 : 0;
        }
    }
    return state;
}

std::vector<std::string> requestFloodCommand(int port, int count) {
    return {QUILLON_SYSTEM_PYTHON, QUILLON_REQUEST_FLOOD, std::to_string(port),
            std::to_string(count)};
}

int establishedConnections(int port, uid_t uid) {
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    char remote[16];
    // Matched on the remote column, so each row counted is a client's end of a connection to the
    // port, and the eighth field is that end's owning uid.
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, status, queues, timer, retransmits;
        unsigned long owner = 0;
        if ((fields >> slot >> localAddress >> remoteAddress >> status >> queues >> timer >>
             retransmits >> owner) &&
            remoteAddress == remote && status == "01" && owner == uid) {
            ++count;
        }
    }
    return count;
}

HeldCopy::HeldCopy(const std::function<int()>& body) {
    int report[2], hold[2];
    // Both pipes are close-on-exec, so a process the test execs meanwhile does not inherit them.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe for the copy");
    }
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error("no pipe for the copy");
    }
    child = ::fork();
    // In the child: close_range keeps only stdio, report[1] and hold[0], closing the three ranges
    // around the two kept descriptors. The child's copy of hold[1] is also closed, or its own read
    // below could never see end of file.
    if (child == 0) {
        // Only its own ends: a copy holding another copy's release would keep that one alive.
        const int first = std::min(report[1], hold[0]), second = std::max(report[1], hold[0]);
        ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(first - 1), 0);
        ::close_range(static_cast<unsigned>(first + 1), static_cast<unsigned>(second - 1), 0);
        ::close_range(static_cast<unsigned>(second + 1), ~0U, 0);
        const int result = body();
        const ssize_t written = ::write(report[1], &result, sizeof result);
        (void)written;
        char byte;
        // Blocks until the parent closes release in end(); read then returns 0, the copy exits,
        // and everything it made closes with it.
        while (::read(hold[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    release = hold[1];
    // A failed fork (child -1) or a short read, including 0 when the child exited without writing,
    // counts as not reported.
    const bool reported = child > 0 && ::read(report[0], &number, sizeof number) == sizeof number;
    ::close(report[0]);
    if (!reported) {
        end();
        throw std::runtime_error("the copy did not start");
    }
}

HeldCopy::~HeldCopy() { end(); }

// Repeatable: both fields are reset to -1, so the destructor after an explicit end does nothing.
// release must be closed before waitpid, since the child only exits once its read sees end of
// file.
void HeldCopy::end() {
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

ConnectionFlood::ConnectionFlood(int port, int count, std::optional<TestUser> user)
    : ConnectionFlood(port, count, user, announcingCall()) {}

ConnectionFlood::ConnectionFlood(int port, int count, std::optional<TestUser> user,
                                 const std::string& firstBytes)
    : fds(static_cast<size_t>(count), -1) {
    // Capturing by reference holds because the body runs in the forked child during HeldCopy's
    // constructor. fds is already sized count, and the child fills its own copy of it.
    copy = std::make_unique<HeldCopy>([&] { return flood(port, fds, user, firstBytes); });
}

ListenerCrowd::ListenerCrowd(int count) {
    for (int at = 0; count > 0; ++at, count -= kListenersPerCopy) {
        const in_addr_t address = htonl(INADDR_LOOPBACK + 9 + static_cast<in_addr_t>(at));
        const int share = std::min(count, kListenersPerCopy);
        copies.push_back(std::make_unique<HeldCopy>([=] { return listenOn(address, share); }));
    }
}

int ListenerCrowd::listening() const {
    int total = 0;
    for (const auto& copy : copies) {
        // Sums what each copy reported, which can fall short of the count asked when binds failed
        // or descriptors ran out.
        total += copy->reported();
    }
    return total;
}

}  // namespace testsupport
