#pragma once

#include <string>

#include "ChildProcess.h"
#include "Daemon.h"
#include "Shell.h"

namespace testsupport {

// Another user's listener on a loopback address and port (eavesdropper.py run as `user`, inside
// `ns` when given): it accepts every connection and counts what arrives. The constructor returns
// once it listens and throws when it cannot; the process ends with the object.
class Eavesdropper {
public:
    Eavesdropper(const std::string& host, int port, const TestUser& user,
                 const NetNamespace* ns = nullptr);
    Eavesdropper(const Eavesdropper&) = delete;
    Eavesdropper& operator=(const Eavesdropper&) = delete;

    // Connections it accepted, and bytes that reached it, so far.
    int accepted() const;
    long bytesReceived() const;
    std::string output() const { return process.output(); }

private:
    TempDir dir{"eavesdropper"};
    ChildProcess process;
};

}  // namespace testsupport
