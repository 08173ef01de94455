#pragma once

#include <functional>
#include <string>

namespace ostrel {
namespace bridges {

// Hands each OpenVPN output line to a host on a detached thread of its own, so that the
// engine's output reader never waits for the host.
class LineForwarder {
public:
    // `deliver` runs on the new thread with the forwarder's copy of the line. `category` names
    // the export in the log line written when no thread can be started.
    LineForwarder(std::function<void(const std::string&)> deliver, std::string category);

    // Output-reading thread: copies the line, starts the thread and returns. When no thread
    // can be started, the line is dropped and the failure logged.
    void operator()(const char* line) const;

private:
    std::function<void(const std::string&)> deliver;
    std::string category;
};

}  // namespace bridges
}  // namespace ostrel
