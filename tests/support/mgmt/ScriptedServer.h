#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A TCP server on 127.0.0.1 that plays one scripted dialogue with the first client that
// connects: it sends texts and waits for lines ("\r\n"-terminated). A line waited for may have
// arrived before or after lines that other steps wait for; received() keeps the real order.
class ScriptedServer {
public:
    struct Step {
        enum Kind { Send, Expect, HoldOpen } kind;
        std::string text;
    };
    static Step send(const std::string& text) { return {Step::Send, text}; }
    // Waits for one line from the client, given without its "\r\n".
    static Step expect(const std::string& line) { return {Step::Expect, line}; }
    // Keeps the connection open until the client closes it.
    static Step holdOpen() { return {Step::HoldOpen, ""}; }
    // `steps` behind OpenVPN's management password: the request, the wait for `password` and
    // OpenVPN's acceptance come first.
    static std::vector<Step> behindPassword(const std::string& password, std::vector<Step> steps);

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string port() const { return std::to_string(listenPort); }

    // Plays the steps on a thread of its own, then closes the connection. The sent text that
    // holds byte `splitAt` of everything sent goes out in two pieces: the bytes before it,
    // a pause, the rest. Every wait ends after 10 s with a problem noted.
    void play(std::vector<Step> steps, size_t splitAt = std::string::npos);
    // Waits for the script's end; the problems met (unexpected lines, time-outs).
    std::vector<std::string> finish();
    // Waits until the client has sent `line`.
    bool waitForLine(const std::string& line, int timeoutMs) const;
    // The lines the client sent so far, without their "\r\n".
    std::vector<std::string> received() const;

    // Number of bytes the steps send; the split offsets of a script are 0 to this number.
    static size_t sentLength(const std::vector<Step>& steps);
    // A port on 127.0.0.1 on which nothing listens.
    static std::string closedPort();

private:
    void script(std::vector<Step> steps, size_t splitAt);
    // Waits until the client has sent `wanted` (a line no earlier step matched).
    bool awaitLine(int fd, std::string& buffer, const std::string& wanted);
    void takeLines(std::string& buffer);
    void holdOpen(int fd, std::string& buffer);
    void problem(const std::string& text);

    int listenFd = -1;
    int listenPort = 0;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable linesChanged;
    std::vector<std::string> problems;
    std::vector<std::string> lines;
    std::vector<bool> matched;
};

}  // namespace testsupport
