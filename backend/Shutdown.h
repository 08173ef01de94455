#pragma once

#include <functional>
#include <string>

// The daemon's orderly end on SIGTERM, SIGINT and SIGHUP, and the temporary files it removes.

// Blocks the three signals in the calling thread and so in every thread it starts afterwards.
// The main thread, before any other thread exists.
void blockTerminationSignals();
// Starts the thread that takes the three signals (sigwait) and then ends the daemon through
// `end` (the handler's shutDown, given why), which does not return; once it is released (see
// below) the thread exits with status 0 at once. Once.
void takeTerminationSignals(std::function<void(const std::string& why)> end);
// The handler is about to be destroyed: a later signal ends the process without it. Waits for a
// shutdown the signal thread has begun (which exits the process).
void releaseTerminationHandler();

// Removes the engine's temporary files below the daemon's directory: "out/vpn-temp.ovpn", which
// holds the private key, any other file named "vpn-temp..." there, and the directories
// "out/mgmt-..." of OpenVPN's management socket and password ("mgmt.pw") with all they hold;
// logs each one removed. Any thread.
void removeTemporaryFiles();
