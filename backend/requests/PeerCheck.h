#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

// Who is at the other end of a loopback connection, in the kernel's words: the owners of TCP
// sockets as the kernel's socket diagnostics (netlink sock_diag) of the calling thread's network
// namespace report them, one socket or one port's listeners per question, so a question costs
// the same however many sockets the host has; the users and groups of the system's user
// database; and the processes in /proc. Every function may be called from any thread; none
// takes a lock, none throws, none blocks beyond those questions and reading those files, except
// connectionPeerHeldBy for the wait it is given.

// The group whose members may use the daemon when its settings name none.
extern const char* const kDefaultRequestGroup;

// The owner of the socket at the far end of the established loopback TCP connection `fd`: the
// uid of the socket a process still holds (not a closing one) whose address and port are the
// connection's peer address and port and whose peer is the connection's own address and port
// (IPv4, IPv6 or v4-mapped alike). False when there is no such socket.
bool connectionPeerUid(int fd, uid_t& uid);

// Root, and the users that are members of the group `groupName` (as their primary group or a
// supplementary one) in the user database. False for a uid without a user and when there is no such
// group.
bool mayUseDaemon(uid_t uid, const std::string& groupName);

// The real uid of the process `pid` when it is alive (not a zombie) and its real and effective
// uids are the same; false otherwise.
bool liveProcessUid(int64_t pid, uid_t& uid);

// True when a socket that takes connections to 127.0.0.1 listens on the port and every such
// socket (on 127.0.0.1 or the IPv4 wildcard, also in v4-mapped form, or on the IPv6 wildcard
// without IPV6_V6ONLY) is held by the process `pid`.
bool loopbackListenerOf(int32_t port, int64_t pid);
// The same question, telling apart a port nobody listens on (for 127.0.0.1).
enum class PortListeners {
    OnlyProcess,  // loopbackListenerOf holds
    None,         // no socket listens there for 127.0.0.1
    Other,        // another process holds one, or the kernel's list could not be read
};
PortListeners loopbackListenersOf(int32_t port, int64_t pid);

// Who holds the socket at the far end of the connected loopback TCP socket `fd`.
enum class PeerProcess {
    Expected,     // the process asked about holds it
    Other,        // another process accepted it
    NotAccepted,  // it still waited in its listener's queue when the wait ended
    Gone,         // there is no such socket (refused, reset, closed) or `fd` is none
};
// Whether the process `pid` holds that socket, waiting up to `acceptWait` for the listener's
// process to accept it: until then nobody holds it.
PeerProcess connectionPeerHeldBy(int fd, int64_t pid, std::chrono::milliseconds acceptWait);

// The group the daemon's settings file `path` names with a line "group=NAME" (later lines win;
// "#" starts a comment line); kDefaultRequestGroup when the file is missing, names none, or is
// not a regular file owned by root that only root may write (then `problem` says why).
std::string requestGroupSetting(const std::string& path, std::string& problem);
