#pragma once

#include <chrono>
#include <string>

#include "Shell.h"

namespace testsupport {

// One callback answer that the Python front end (rpc_peer.py) holds until the test lets it go:
// the named pipe of its command "hold CALLBACK PIPE", in a directory of its own. When the held
// callback comes, the front end opens the pipe and answers once it has read a line from it.
// For a front end that runs as the test's user.
class HeldAnswer {
public:
    HeldAnswer();
    // A callback still held is let go (the pipe ends).
    ~HeldAnswer();
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;

    // The front end's command that holds the next `callback` ("onOvpnConnected") here.
    std::string holdCommand(const std::string& callback) const;
    // Waits until the callback is held: it has come and the front end waits on the pipe. From
    // then on this end of the pipe stays open, so the answer waits for release(). False when
    // the callback has not come within `timeout` (0: at once).
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Lets the front end answer, once the callback is held (waitUntilHeld); false when it was
    // not held within `timeout`, or released before.
    bool release(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    TempDir dir{"hold"};
    std::string pipe;
    int writer = -1;
    bool released = false;
};

}  // namespace testsupport
