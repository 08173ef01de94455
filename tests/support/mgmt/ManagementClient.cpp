/*
 * Speaks to a management port over one TCP socket held in `fd`. connect must come first; send and
 * both readers then use that socket. readFor and readUntil append to the same `received` text, so
 * each sees what the other read. close resets `fd`, so the destructor can call it again safely.
 */
#include "ManagementClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

ManagementClient::~ManagementClient() { close(); }

void ManagementClient::close() {
    // Setting -1 makes a second call, or the destructor after an explicit close, a no-op.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The time left is recomputed on each pass: with a period of 200 ms and data at 50 ms, the next
// poll waits about 150 ms. The loop stops on timeout, poll failure, end of stream or read error,
// and always returns all of `received`.
std::string ManagementClient::readFor(std::chrono::milliseconds period) {
    const Clock::time_point end = Clock::now() + period;
    char buffer[4096];
    for (;;) {
        // The cast truncates, so with under 1 ms left the count is 0 and the call returns.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd ready = {fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return received;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return received;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
}

void ManagementClient::connect(int port, Clock::time_point deadline) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        // A socket whose connect failed is closed and a new one is made on each try.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return;
        }
        ::close(fd);
        fd = -1;
        // The deadline is checked only after a failed try, so even a deadline already passed gets
        // one attempt.
        if (Clock::now() > deadline) {
            throw std::runtime_error("the management interface did not open");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ManagementClient::send(const std::string& line) {
    const std::string text = line + "\n";
    // A short write counts as failure; the rest of the line is not retried.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to the management interface");
    }
}

void ManagementClient::readUntil(const std::string& part, const std::string& user,
                                 const std::string& password, Clock::time_point deadline) {
    char buffer[4096];
    bool answered = false;
    // Text already in `received` counts, so a part that arrived during an earlier read returns at
    // once without reading.
    while (received.find(part) == std::string::npos) {
        // The prompt is looked for in all of `received`, and the credentials are sent at most once
        // per call.
        if (!answered && received.find(">PASSWORD:Need 'Auth'") != std::string::npos) {
            send("username \"Auth\" " + user);
            send("password \"Auth\" " + password);
            answered = true;
        }
        pollfd ready = {fd, POLLIN, 0};
        // A deadline already passed gives 0 or less, and the call throws before reading.
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || ::poll(&ready, 1, left) <= 0) {
            throw std::runtime_error("the management interface did not show " + part);
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // 0 means the peer closed the connection, and a negative value means the read failed; both
        // throw.
        if (n <= 0) {
            throw std::runtime_error("OpenVPN closed its management interface");
        }
        received.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace testsupport
