/*
 * Installs an executable script into the daemon's directory and talks to its runs through files in
 * a private control directory. The script is a shebang naming the build's Python, lines setting
 * the mode and the control path, then a script file's text; the test reads the pids and arguments
 * that runs write there and writes their exit codes.
 */
#include "ObfsProxyStandIn.h"

#include <unistd.h>

#include <sstream>

namespace testsupport {

ObfsProxyStandIn::ObfsProxyStandIn(const DaemonDir& dir, Mode mode)
    : program(dir.file("shapeshifter-dispatcher")) {
    writeFile(program,
              std::string("#!") + QUILLON_SYSTEM_PYTHON + "\nMODE = \"" +
                  (mode == Mode::Forward ? "forward" : "record") + "\"\nCONTROL = " + "\"" +
                  control.path() + "\"\n" + readFile(QUILLON_OBFS_DISPATCHER),
              0755);
}

std::vector<pid_t> ObfsProxyStandIn::starts() const {
    std::vector<pid_t> pids;
    // No file yet means no run has started, so the list is empty.
    if (::access(control.file("starts").c_str(), F_OK) != 0) {
        return pids;
    }
    std::istringstream lines(readFile(control.file("starts")));
    for (pid_t pid; lines >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> ObfsProxyStandIn::arguments(pid_t pid) const {
    std::vector<std::string> argv;
    std::istringstream text(readFile(control.file("args-" + std::to_string(pid))));
    // Arguments are split at NUL bytes, so one argument may hold spaces or newlines.
    for (std::string argument; std::getline(text, argument, '\0');) {
        argv.push_back(argument);
    }
    return argv;
}

void ObfsProxyStandIn::exit(pid_t pid, int code) const {
    writeFile(control.file("exit-" + std::to_string(pid)), std::to_string(code));
}

pid_t ObfsProxyStandIn::obfs4ProxyPid() const {
    const std::string path = control.file("obfs4proxy.pid");
    // The leading "0" makes an empty file read as 0 instead of making stoi throw; "123\n" reads as
    // 123.
    return ::access(path.c_str(), F_OK) == 0 ? std::stoi("0" + readFile(path)) : 0;
}

}  // namespace testsupport
