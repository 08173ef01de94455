/*
 * Plays a fixed script as the server side of a CRLF line protocol over loopback TCP. The
 * constructor listens on a port the kernel picks. play starts one thread that accepts a single
 * client and walks the steps in order. Send writes text, optionally split in two at a byte offset
 * counted over all sent text. Expect waits for an equal client line, and any other step reads
 * until the client closes. Received lines and problems are shared with the test thread under
 * `mutex`, and finish joins the thread and returns the problems.
 */
#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "ManagementTranscript.h"

namespace testsupport {

namespace {

// Each poll for a client or for data waits at most 10 s, so a stalled step ends as a problem
// rather than hanging.
const int kWaitMs = 10000;

// sin_port stays 0, so bind takes a free port, which getsockname reads back into `port`. A failure
// at any of the four calls throws.
int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool waitReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // Only a ready descriptor gives 1; a timeout (0) or an error (-1) gives false.
    return ::poll(&entry, 1, kWaitMs) == 1;
}

// Loops because send may write only part of the text. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE, and on error the rest is dropped silently.
void sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

ScriptedServer::ScriptedServer() { listenFd = listenOnLoopback(listenPort); }

// The script thread is joined before listenFd is closed, since the thread may still be polling or
// accepting on it; this can block for up to the 10 s waits.
ScriptedServer::~ScriptedServer() {
    if (thread.joinable()) {
        thread.join();
    }
    ::close(listenFd);
}

// Listens on a free port and closes it at once, giving a port number on which nothing is listening
// at that moment.
std::string ScriptedServer::closedPort() {
    int port = 0;
    const int fd = listenOnLoopback(port);
    ::close(fd);
    return std::to_string(port);
}

std::vector<ScriptedServer::Step> ScriptedServer::behindPassword(const std::string& password,
                                                                 std::vector<Step> steps) {
    // Puts three steps in front of the script and keeps the given steps in order after them: the
    // password request, the expected password line, and the success reply.
    steps.insert(steps.begin(), {send(kPasswordRequest), expect(password), send(kPasswordCorrect)});
    return steps;
}

// The total bytes of all Send steps, which bounds `splitAt`: a value from 1 to this length minus 1
// falls on or inside some sent text.
size_t ScriptedServer::sentLength(const std::vector<Step>& steps) {
    size_t length = 0;
    for (const Step& step : steps) {
        if (step.kind == Step::Send) {
            length += step.text.size();
        }
    }
    return length;
}

void ScriptedServer::play(std::vector<Step> steps, size_t splitAt) {
    // Assigning to a std::thread that is still joinable terminates the program, so play must not
    // run again before finish or destruction has joined the previous thread.
    thread = std::thread(&ScriptedServer::script, this, std::move(steps), splitAt);
}

// Joining first means the problems list is complete when it is read.
std::vector<std::string> ScriptedServer::finish() {
    if (thread.joinable()) {
        thread.join();
    }
    std::lock_guard<std::mutex> lock(mutex);
    return problems;
}

std::vector<std::string> ScriptedServer::received() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

bool ScriptedServer::waitForLine(const std::string& line, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex);
    // Looks through all received lines and ignores the matched flags that Expect steps use.
    return linesChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
}

void ScriptedServer::problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    problems.push_back(text);
}

// Already received lines are checked first, and a match is marked so each line satisfies at most
// one Expect; this lets the client send ahead of the script. The lock is released before blocking
// on the socket, so the test thread can read lines meanwhile. The function returns false on
// timeout, close or error.
bool ScriptedServer::awaitLine(int fd, std::string& buffer, const std::string& wanted) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (size_t i = 0; i < lines.size(); ++i) {
                if (!matched[i] && lines[i] == wanted) {
                    matched[i] = true;
                    return true;
                }
            }
        }
        if (!waitReadable(fd)) {
            return false;
        }
        char chunk[1024];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        takeLines(buffer);
    }
}

// Cuts off complete "\r\n" lines and leaves any partial tail in `buffer` for the next read.
// `matched` grows together with `lines`, so their indices stay aligned.
void ScriptedServer::takeLines(std::string& buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t end;
    while ((end = buffer.find("\r\n")) != std::string::npos) {
        lines.push_back(buffer.substr(0, end));
        matched.push_back(false);
        buffer.erase(0, end + 2);
    }
    linesChanged.notify_all();
}

// Records lines until the client closes (recv gives 0) or the read fails. Ten seconds with nothing
// to read is recorded as a problem.
void ScriptedServer::holdOpen(int fd, std::string& buffer) {
    for (;;) {
        if (!waitReadable(fd)) {
            problem("the client did not close the connection");
            return;
        }
        char chunk[1024];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        takeLines(buffer);
    }
}

void ScriptedServer::script(std::vector<Step> steps, size_t splitAt) {
    if (!waitReadable(listenFd)) {
        problem("no client connected");
        return;
    }
    // Accepts exactly one client; later connections are never accepted.
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        problem("accept failed");
        return;
    }
    // With Nagle's algorithm off, each write goes out at once, including each half of a split.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::string buffer;
    size_t sent = 0;
    for (const Step& step : steps) {
        if (step.kind == Step::Send) {
            const size_t end = sent + step.text.size();
            // The split happens only strictly inside a step. With steps "ab" and "cde", splitAt 3
            // sends "c", pauses 1 ms, then sends "de"; splitAt 2 falls on a boundary and splits
            // nothing.
            if (splitAt > sent && splitAt < end) {
                sendAll(fd, step.text.substr(0, splitAt - sent));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                sendAll(fd, step.text.substr(splitAt - sent));
            } else {
                sendAll(fd, step.text);
            }
            sent = end;
        } else if (step.kind == Step::Expect) {
            // A failed Expect records a problem and skips all remaining steps; the connection is
            // then closed.
            if (!awaitLine(fd, buffer, step.text)) {
                problem("expected \"" + step.text + "\", got nothing");
                break;
            }
        } else {
            holdOpen(fd, buffer);
        }
    }
    ::close(fd);
}

}  // namespace testsupport
