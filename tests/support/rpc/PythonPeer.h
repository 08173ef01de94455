#pragma once

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Shell.h"

namespace testsupport {

// Debian's Python Thrift library on the generated Python code of both services: the peer that
// checks the C++ side on the wire (rpc_peer.py beside this header). Each call runs
// /usr/bin/python3 (or the interpreter the build found) and blocks until it has answered.

// One line per message: "call|reply|exception|oneway NAME SEQID VIEW" (see rpc_peer.py).
std::vector<std::string> pythonDecode(const std::vector<std::string>& messages);

// Calls every method of `service` ("request" or "response") once on 127.0.0.1:port, with the
// arguments of rpc_peer.py's table; one line per call, "method -> result".
std::vector<std::string> pythonCallEveryMethod(const std::string& service, int port);

// A Python server of `service` on 127.0.0.1 at a free port; the process ends with the object.
class PythonServer {
public:
    explicit PythonServer(const std::string& service);

    int port() const { return listenPort; }
    pid_t pid() const { return process.pid(); }
    // The calls its handler received so far, one "method(args)" line each.
    std::vector<std::string> calls() const;

private:
    TempDir dir{"rpcpeer"};
    ChildProcess process;
    int listenPort = 0;
};

}  // namespace testsupport
