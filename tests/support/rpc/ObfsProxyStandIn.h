#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Daemon.h"
#include "Shell.h"

namespace testsupport {

// Our stand-in for the obfs4 client proxy "shapeshifter-dispatcher" (obfs_dispatcher.py),
// installed into a daemon's run directory under that name, run by /usr/bin/python3.
// Forward: accepts exactly the daemon's command line (any other: exit status 2 and a message),
// runs obfs4proxy as a pluggable-transport client and forwards 127.0.0.1:1443 through it to the
// -target with the given certificate. Record: records each run's arguments and waits until the
// test makes it exit. Calls from the test's thread; none blocks.
class ObfsProxyStandIn {
public:
    enum class Mode { Forward, Record };

    ObfsProxyStandIn(const DaemonDir& dir, Mode mode);

    // Record: the pids of the runs so far, in start order.
    std::vector<pid_t> starts() const;
    // Record: the command line run `pid` received, the program path first.
    std::vector<std::string> arguments(pid_t pid) const;
    // Record: makes run `pid` exit with `code`.
    void exit(pid_t pid, int code) const;
    // Forward: the pid of the obfs4proxy the stand-in started; 0 before it did.
    pid_t obfs4ProxyPid() const;
    // The installed program.
    const std::string& path() const { return program; }

private:
    TempDir control{"obfsctl"};
    std::string program;
};

}  // namespace testsupport
