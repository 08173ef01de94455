#pragma once

// What the daemon sets up for itself before it starts anything. Main thread, before any other
// thread exists; never throws.
//
// Every file and folder the daemon (and the engine inside it) creates from then on is its
// owner's only (umask 077); the logs "zavo.log", "zavo_ovpn.log" and "out/log.txt", the pid files
// "ovpn.pid" and "sd.pid" and the folder "out" that already exist beside the executable are
// narrowed to 0600 / 0700 and given to the daemon's user; the soft limit on open descriptors is
// raised to the hard one (at most 65536). The folder "out" is made (0700) when missing.
void prepareDaemonProcess();
