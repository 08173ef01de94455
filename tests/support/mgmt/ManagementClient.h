#pragma once

#include <chrono>
#include <string>

namespace testsupport {

// The client side of OpenVPN's management dialogue on a plain socket, for driving an OpenVPN
// without the engine (a bare client to compare the engine with). One thread uses it; every
// call blocks until done or until the deadline passed, then throws std::runtime_error.
class ManagementClient {
public:
    using Clock = std::chrono::steady_clock;

    ManagementClient() = default;
    ~ManagementClient();
    ManagementClient(const ManagementClient&) = delete;
    ManagementClient& operator=(const ManagementClient&) = delete;

    // Connects to 127.0.0.1:`port` of the calling thread's namespace, trying every 2 ms until
    // OpenVPN listens.
    void connect(int port, Clock::time_point deadline);
    // Sends `line` with its "\n".
    void send(const std::string& line);
    // Reads until the received text holds `part`; answers the 'Auth' credential prompt with
    // `user` and `password` on the way.
    void readUntil(const std::string& part, const std::string& user, const std::string& password,
                   Clock::time_point deadline);

    // Reads what arrives within `period`, or until OpenVPN closes the connection; returns what
    // was received since the connect.
    std::string readFor(std::chrono::milliseconds period);
    // Closes the connection.
    void close();

private:
    int fd = -1;
    std::string received;
};

}  // namespace testsupport
