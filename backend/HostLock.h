#pragma once

#include <string>

// One daemon per host. The lock file kLockFile, in a directory only root may use, is held with
// `flock` for the daemon's life (released by the system when the process ends, however it ends;
// no child inherits it). Two daemons would undo each other's changes to the host: the second
// one ends the first one's OpenVPN, replays its live journal, restores the default route while
// the first one's kill switch holds. So the second one exits before it touches anything.
constexpr const char* kLockDirectory = "/var/run/quillon";
constexpr const char* kLockFile = "/var/run/quillon/daemon.lock";

// Takes the lock, creating its directory (0700) and file (0600) when missing. Main thread, first
// thing after the arguments are read. False, with what happened in `reason`, when another
// daemon holds it, or the directory or the file is not root's own (a link, another owner,
// open to others) or cannot be made.
bool takeHostLock(std::string& reason);
