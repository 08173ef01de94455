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

// Another user's stand-in for the daemon on its port while no daemon listens there (impostor.py
// run as `user`, inside `ns` when given): it answers every BackendRequest call as the daemon
// would when all goes well (true) and records every byte that reaches it. The constructor returns
// once it listens and throws when it cannot; the process ends with the object.
class Impostor {
public:
    Impostor(const std::string& host, int port, const TestUser& user,
             const NetNamespace* ns = nullptr);
    Impostor(const Impostor&) = delete;
    Impostor& operator=(const Impostor&) = delete;

    // Connections it accepted, and every byte that reached it in order, so far.
    int accepted() const;
    std::string received() const;
    std::string output() const { return process.output(); }

private:
    TempDir dir{"impostor"};
    ChildProcess process;
};

// Another user's forged callbacks on a front end's callback port (callback_forger.py run as
// `user`, inside `ns` when given): onOvpnConnected, onAssignedIP("10.254.0.6") and
// onAuthenticationFailed, each waiting for its answer (`unread` false: "answered NAME" for each
// answered, "failed NAME" at the first that is not) or all written at once on a connection
// closed at once (`unread`: "sent"). Returns its output once it has ended.
std::string forgeCallbacks(int port, bool unread, const TestUser& user,
                           const NetNamespace* ns = nullptr);

}  // namespace testsupport
