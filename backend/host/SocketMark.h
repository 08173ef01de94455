#pragma once

#include <cstdint>

// The firewall mark of the sockets the kill switch's packet filter lets pass wherever they go:
// OpenVPN's own (the daemon starts it with this mark) and the daemon's own look-ups of its
// servers' names. Setting a socket's mark takes CAP_NET_ADMIN: no user's program can give it.
inline constexpr uint32_t kKillSwitchMark = 0x7175;
