// The daemon's own look-ups of the servers' names, through c-ares on marked sockets.
#include "host/NameResolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/Utilities.h"

namespace {

// What the C library's resolver takes when /etc/resolv.conf names neither.
const int kDefaultTimeoutMs = 5000;
// Both defaults below are passed to c-ares only when /etc/resolv.conf lacks the matching option,
// so a value the file gives always wins.
const int kDefaultAttempts = 2;

// Marks each socket c-ares makes for a look-up, before it connects; one that cannot be marked is
// not used.
int markSocket(ares_socket_t socket, int, void*) {
    const std::uint32_t mark = kKillSwitchMark;
    if (::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        writeLog(std::string("Name look-up: a socket could not be marked (") +
                 std::strerror(errno) + "): not used");
        // A non-zero return from the socket configure callback makes c-ares give up that socket.
        // strerror(errno) is read before writeLog runs, so it still names the setsockopt failure.
        return -1;
    }
    return ARES_SUCCESS;
}

// Which of "timeout:" and "attempts:" /etc/resolv.conf's options give.
void resolverOptions(bool& timeout, bool& attempts) {
    timeout = attempts = false;
    // The resolver's file is a few lines: its first MiB is read, as much of it as can be.
    std::string text;
    int error = 0;
    // `error` is never looked at. Whatever text came back is scanned, and with none, both flags
    // stay false and resolve applies both defaults.
    readFileBounded("/etc/resolv.conf", 1 << 20, text, error);
    std::istringstream file(text);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string word;
        // Only lines whose first word is "options" count. For example, "options timeout:3 rotate"
        // sets `timeout` and leaves `attempts` false.
        if (!(words >> word) || word != "options") {
            continue;
        }
        while (words >> word) {
            // rfind(..., 0) == 0 tests for a prefix. Only the option's presence matters here: its
            // value is left to c-ares, which reads the same file when the channel is made.
            timeout = timeout || word.rfind("timeout:", 0) == 0;
            attempts = attempts || word.rfind("attempts:", 0) == 0;
        }
    }
}

// Filled by collect, which runs on resolve's own thread inside a c-ares call. `done` is what ends
// resolve's poll loop, whether or not any address came.
struct Outcome {
    bool done = false;
    std::vector<std::string> addresses;
};

void collect(void* argument, int status, int, ares_addrinfo* result) {
    Outcome& outcome = *static_cast<Outcome*>(argument);
    // Set before anything else, so a failed or cancelled look-up ends the loop just as a
    // successful one does.
    outcome.done = true;
    if (status != ARES_SUCCESS || result == nullptr) {
        if (result != nullptr) {
            ares_freeaddrinfo(result);
        }
        return;
    }
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (node->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr,
                        text, sizeof text);
        } else if (node->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr,
                        text, sizeof text);
        }
        // `text` stays empty for a node of any other family. An address that appears in several
        // nodes is kept once, in the order first seen.
        if (text[0] != '\0' && std::find(outcome.addresses.begin(), outcome.addresses.end(),
                                         text) == outcome.addresses.end()) {
            outcome.addresses.push_back(text);
        }
    }
    ares_freeaddrinfo(result);
}

}  // namespace

// One per resolve call, on that call's stack. It sits in `running` so that cancelBefore can reach
// its eventfd.
struct NameResolver::Lookup {
    std::uint64_t owner = 0;
    int wake = -1;  // an eventfd, written when the look-up is cancelled
};

NameResolver::NameResolver() {
    // A function-local static, so the process-wide c-ares initialisation runs once, on the first
    // construction. Every later constructor logs the same stored failure.
    static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
    if (initialised != ARES_SUCCESS) {
        writeLog(std::string("Name look-ups: c-ares could not be initialised: ") +
                 ares_strerror(initialised));
    }
}

bool NameResolver::enter(Lookup* lookup) {
    std::lock_guard<std::mutex> lock(mutex);
    // With cancelledBefore 5, owner 4 is refused and owner 5 runs. The check shares cancelBefore's
    // mutex, so a look-up is either refused here or already in `running` when cancelBefore scans
    // it.
    if (lookup->owner < cancelledBefore) {
        return false;
    }
    running.insert(lookup);
    return true;
}

void NameResolver::leave(Lookup* lookup) {
    std::lock_guard<std::mutex> lock(mutex);
    running.erase(lookup);
}

void NameResolver::cancelBefore(std::uint64_t owner) {
    std::lock_guard<std::mutex> lock(mutex);
    // std::max keeps the threshold from moving back when an older owner is passed later.
    cancelledBefore = std::max(cancelledBefore, owner);
    for (Lookup* lookup : running) {
        if (lookup->owner < cancelledBefore) {
            // Adding 1 to the eventfd counter makes it readable, which is what resolve's poll
            // watches for.
            const std::uint64_t one = 1;
            // Only fails when the counter is full, which leaves it readable all the same.
            (void)!::write(lookup->wake, &one, sizeof one);
        }
    }
}

std::vector<std::string> NameResolver::resolve(const std::string& name, int family,
                                               std::uint64_t owner) {
    Outcome outcome;
    // A name over 253 characters is not a valid DNS name. An embedded NUL would cut the name
    // c-ares sees through c_str().
    if (name.empty() || name.size() > 253 || name.find('\0') != std::string::npos) {
        return outcome.addresses;
    }
    Lookup lookup;
    lookup.owner = owner;
    // Non-blocking, so cancelBefore's write cannot block while holding the mutex.
    lookup.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup.wake < 0) {
        writeLog(std::string("Name look-up of ") + name + ": " + std::strerror(errno));
        return outcome.addresses;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{lookup.wake};
    if (!enter(&lookup)) {
        return outcome.addresses;
    }
    // Declared after `closer`, so it is destroyed first. The look-up therefore leaves `running`
    // before its eventfd is closed, and cancelBefore never writes to a closed or reused
    // descriptor.
    struct Leaver {
        NameResolver& resolver;
        Lookup* lookup;
        ~Leaver() { resolver.leave(lookup); }
    } leaver{*this, &lookup};

    bool timeoutGiven = false;
    bool attemptsGiven = false;
    resolverOptions(timeoutGiven, attemptsGiven);
    ares_options options{};
    int mask = 0;
    if (!timeoutGiven) {
        options.timeout = kDefaultTimeoutMs;
        mask |= ARES_OPT_TIMEOUTMS;
    }
    if (!attemptsGiven) {
        options.tries = kDefaultAttempts;
        mask |= ARES_OPT_TRIES;
    }
    ares_channel channel = nullptr;
    const int status = ares_init_options(&channel, &options, mask);
    if (status != ARES_SUCCESS) {
        writeLog("Name look-up of " + name + ": " + ares_strerror(status));
        return outcome.addresses;
    }
    struct Destroyer {
        ares_channel channel;
        ~Destroyer() { ares_destroy(channel); }
    } destroyer{channel};
    // Before the socket connects: the route to the resolver is chosen with the mark.
    ares_set_socket_configure_callback(channel, markSocket, nullptr);
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    // The callback may run inside ares_getaddrinfo itself (for example, from /etc/hosts), which is
    // why the loop tests `done` before polling.
    ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, collect, &outcome);

    bool cancelled = false;
    while (!outcome.done) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) {
                events |= POLLIN;
            }
            if (ARES_GETSOCK_WRITABLE(bits, i)) {
                events |= POLLOUT;
            }
            if (events != 0) {
                fds.push_back({sockets[i], events, 0});
            }
        }
        // The wake eventfd is always the last entry: fds.back() is it, and the socket loop below
        // stops one short.
        fds.push_back({lookup.wake, POLLIN, 0});
        timeval longest{1, 0};
        timeval next{};
        const timeval* wait = ares_timeout(channel, &longest, &next);
        // ares_timeout gives the sooner of c-ares's next time-out and `longest`, so poll waits at
        // most 1 s. Microseconds round up, so 1500 µs becomes 2 ms and poll does not wake just
        // before the time-out is due.
        const int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
        const int ready = ::poll(fds.data(), fds.size(), ms);
        // On EINTR the loop simply runs again. Any other poll error cancels the channel, which
        // calls collect with a failure, and the look-up returns what it has.
        if (ready < 0 && errno != EINTR) {
            ares_cancel(channel);
            break;
        }
        // Checked before the sockets, so a look-up cancelled in the same round as its answer still
        // returns nothing.
        if (fds.back().revents != 0) {
            cancelled = true;
            ares_cancel(channel);
            break;
        }
        bool any = false;
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            any = true;
            // Errors and hang-ups are handed to c-ares as both readable and writable, so it
            // notices a broken socket either way.
            const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
            ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                            writable ? fds[i].fd : ARES_SOCKET_BAD);
        }
        if (!any) {
            // Time-outs and retries.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
    }
    if (cancelled) {
        writeLog("Name look-up of " + name + " cancelled: its session has ended");
        // Returns empty even when collect had already gathered addresses.
        return {};
    }
    if (outcome.addresses.empty()) {
        writeLog("Name look-up of " + name + ": no address");
    }
    return outcome.addresses;
}

std::string withRandomLabel(const std::string& name) {
    // Six random bytes become twelve hexadecimal digits, high nibble first. For example, byte 0x3f
    // gives "3f".
    unsigned char bytes[6] = {};
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            break;
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string label;
    for (const unsigned char byte : bytes) {
        label += digits[byte >> 4];
        label += digits[byte & 0x0f];
    }
    return label + "." + name;
}
