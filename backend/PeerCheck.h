#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Who is at the other end of the request port, in the kernel's words: the owners of loopback
// TCP sockets (/proc/thread-self/net/tcp and tcp6 of the calling thread's network namespace),
// the users and groups of the system's user database, and the processes in /proc. Every
// function may be called from any thread; none takes a lock, none throws, none blocks beyond
// reading those files.

// The group whose members may use the daemon when its settings name none.
extern const char* const kDefaultRequestGroup;

// The owner of the socket at the far end of the accepted loopback TCP connection `fd`: the uid
// of the socket a process still holds (not a closing one, which the kernel shows as root's)
// whose address is the connection's peer address and whose peer is the connection's own
// address. False when there is no such socket.
bool connectionPeerUid(int fd, uid_t& uid);

// Root, and the users that are members of the group `groupName` (as their primary group or a
// supplementary one) in the user database. False for a uid without a user and when there is no such
// group.
bool mayUseDaemon(uid_t uid, const std::string& groupName);

// The real uid of the process `pid` when it is alive (not a zombie) and its real and effective
// uids are the same; false otherwise.
bool liveProcessUid(int64_t pid, uid_t& uid);

// True when a socket listens on the port of 127.0.0.1 and every socket listening there (on
// 127.0.0.1, any address, or ::ffff:127.0.0.1) is held by the process `pid`.
bool loopbackListenerOf(int32_t port, int64_t pid);

// The group the daemon's settings file `path` names with a line "group=NAME" (later lines win;
// "#" starts a comment line); kDefaultRequestGroup when the file is missing, names none, or is
// not a regular file owned by root that only root may write (then `problem` says why).
std::string requestGroupSetting(const std::string& path, std::string& problem);
