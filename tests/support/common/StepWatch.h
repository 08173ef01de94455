#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class NetNamespace;

// The steps a process takes on a file it keeps durably and on the default routes of a network
// namespace, read as they happen, for a test that stops the process at a chosen one: the file
// `name` of `directory` replaced through a new file beside it (the new file created, then, once
// written and flushed, renamed over `name`) or removed (inotify), and a unicast default route
// of the main table of `ns` deleted or added (rtnetlink, both families). Steps are numbered from 1
// in the order the watch reads them; right after reading step `actAt` the watch runs `action` on
// its own thread, so that a SIGKILL lands as close behind that step as the machine allows. The
// watch follows from the end of its constructor until it is destroyed. Throws
// std::runtime_error when it cannot watch.
class StepWatch {
public:
    StepWatch(const std::string& directory, const std::string& name, const NetNamespace* ns,
              std::size_t actAt = 0, std::function<void()> action = {});
    ~StepWatch();
    StepWatch(const StepWatch&) = delete;
    StepWatch& operator=(const StepWatch&) = delete;

    // The steps read so far, one line each: "created a new file of NAME", "renamed a new file
    // over NAME", "removed NAME", "wrote NAME in place", "deleted the IPv4 default route
    // via 10.0.0.1 metric 100", "added the IPv6 default route via fe80::1 metric 1024".
    std::vector<std::string> steps() const;
    // Reads, on the calling thread, every step that has happened by now and the watch has not
    // read yet (a step is queued for the watch as the process takes it), running `action` when
    // one is step `actAt`. After it, steps() holds every step taken before the call.
    void catchUp();
    // Whether step `actAt` was read and `action` has run.
    bool acted() const { return done.load(); }
    // The steps read so far, one a line, for a failure message.
    std::string describe() const;

private:
    void run();
    // Both read what is queued, under `reading`.
    void readFileEvents();
    void readRouteEvents();
    void record(const std::string& step);

    const std::string name;
    const std::size_t actAt;
    const std::function<void()> action;
    int inotifyFd = -1;
    int routeFd = -1;
    int wakeFds[2] = {-1, -1};
    std::mutex reading;
    mutable std::mutex mutex;  // guards `seen`
    std::vector<std::string> seen;
    std::atomic<bool> done{false};
    std::thread thread;
};

}  // namespace testsupport
