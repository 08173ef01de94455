/*
 * Starts a Python script as uid and gid 65534 with no groups inside the test's namespace and
 * returns once it has started. A command-line word picks its mode. In bind mode it keeps every
 * port of 20000-20999 it could bind and then sleeps. Otherwise it polls /proc/net/tcp and
 * /proc/net/unix every two milliseconds, tries each new entry that passes its filter once, and
 * keeps every socket it connected. Its output goes to a file through ChildProcess.
 */
#include "LoopbackAttacker.h"

#include <stdexcept>

#include "NetNamespace.h"

namespace testsupport {

namespace {

// Runs as the unprivileged user; prints each step, flushing at once.
const char* const kAttacker = R"PY(
import os, socket, sys, time

def say(text):
    print(text, flush=True)

held = []
if sys.argv[1] == "bind":
    for port in range(20000, 21000):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            held.append(s)
        except OSError:
            s.close()
    say("ready %d" % len(held))
    while True:
        time.sleep(60)

seen_tcp = set()
seen_unix = set()
say("ready")
while True:
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            local, state, uid = fields[1], fields[3], fields[7]
            address, port = local.split(":")
            if state != "0A" or uid != "0" or address not in ("0100007F", "00000000"):
                continue
            if local in seen_tcp:
                continue
            seen_tcp.add(local)
            s = socket.socket()
            try:
                s.connect(("127.0.0.1", int(port, 16)))
                held.append(s)
                say("held %d" % int(port, 16))
            except OSError:
                s.close()
    with open("/proc/net/unix") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if len(fields) < 8 or not fields[7].startswith("/") or fields[7] in seen_unix:
                continue
            seen_unix.add(fields[7])
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(fields[7])
                held.append(s)
                say("unix-held " + fields[7])
            except OSError:
                s.close()
                say("unix-refused " + fields[7])
    time.sleep(0.002)
)PY";

}  // namespace

LoopbackAttacker::LoopbackAttacker(Mode mode, const NetNamespace& ns,
                                   const std::string& outputFile) {
    // setpriv changes to the unprivileged ids before python3 starts, so every bind and connect is
    // made as that user; the script text goes whole through -c, with the mode word as its one
    // argument.
    process.start(
        {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
         "/usr/bin/python3", "-c", kAttacker, mode == Mode::BindPortRange ? "bind" : "hold"},
        outputFile, &ns);
    // Both modes print a line beginning with ready (bind mode adds how many ports it holds), so
    // the same wait serves either mode; the exception carries whatever the script printed.
    if (!process.waitForOutput("ready", 10000)) {
        throw std::runtime_error("The attacker did not start: " + process.output());
    }
}

}  // namespace testsupport
