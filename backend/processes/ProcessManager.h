#pragma once

#include <cstdint>
#include <string>

// The pid files "ovpn.pid" and "sd.pid" in the daemon's directory, and the ending of processes
// an earlier run left behind. Class-level operations only; one lock of its own, which orders the
// writes and the removal of "ovpn.pid".
class ProcessManager {
public:
    // Ends the processes named by "ovpn.pid", then "sd.pid" (main.cpp then puts back what the
    // host journal of an earlier run holds). Main thread, before any other thread exists; blocks
    // up to about 5 s per file whose process ignores SIGTERM.
    static void clearPending();
    // One pid file by name: a valid pid of a live process this daemon's directory started gets
    // SIGTERM (SIGKILL when it has not ended 5 s later) through a process descriptor opened
    // before its command line is checked, and the file is deleted once it has ended; an empty
    // first line leaves the file; any other first line deletes it without signalling anything.
    // Blocks.
    static void clearIfNeeded(const std::string& fileName);
    // Write the pid in decimal, no line end, replacing the file as a whole (durable::replaceFile:
    // a crash leaves the old pid or the new one); a failure is logged. Any thread; never throws.
    static void saveOvpnPid(int64_t pid);
    // Removes "ovpn.pid" once the process it names has ended; a file that names a live process
    // (a later OpenVPN, or an id the system gave again) or holds no pid is left. Any thread;
    // never throws, never blocks on a process.
    static void removeOvpnPidIfEnded();
    static void saveObfsProxyPid(int64_t pid);
    // True when no live process has the id (a zombie counts as ended): asked through a process
    // descriptor, never collecting anything. Never blocks.
    static bool isProcessExited(int64_t pid);

    // The number a pid file's first line holds: leading white space, one sign, digits up to the
    // first other character; false when there is none or it does not fit a process id (> 0).
    static bool parsePid(const std::string& firstLine, int64_t& pid);
    // True when the process's command line names a path inside `directory`: it was started
    // from this daemon's directory and the id has not been reused by another program.
    static bool isStartedFrom(int64_t pid, const std::string& directory);

private:
    static void savePid(const char* fileName, int64_t pid);
};
