#pragma once

// BSD routing-socket records and constants, as the library's macOS code uses them.
// Linux headers use some of these names for other values (RTF_* in <net/route.h>, RTA_* in
// <linux/rtnetlink.h>, PF_ROUTE meaning netlink); code that needs the BSD meaning includes this
// header, names them through `bsdnet::` and never includes <net/route.h>.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// <sys/socket.h> makes PF_ROUTE/AF_ROUTE the netlink family, <linux/rtnetlink.h> defines
// RTAX_MAX for netlink metrics; here they have their BSD meaning. A file that also needs the
// netlink names includes the Linux headers first and this one last.
#undef PF_ROUTE
#undef AF_ROUTE
#undef RTAX_MAX

namespace bsdnet {

// Top-level sysctl name and the routing-socket protocol family.
constexpr int CTL_NET = 4;
constexpr int PF_ROUTE = 17;
constexpr int AF_ROUTE = PF_ROUTE;

// Third-from-last level of a routing sysctl name: what to dump.
constexpr int NET_RT_DUMP = 1;   // every route, `rt_msghdr` records
constexpr int NET_RT_FLAGS = 2;  // routes having any of the flags in the last level
constexpr int NET_RT_DUMP2 = 7;  // every route, `rt_msghdr2` records

// Address families in BSD numbering where it differs from this system's (AF_INET is 2 on both).
constexpr std::uint8_t BSD_AF_INET = 2;
constexpr std::uint8_t BSD_AF_INET6 = 30;
constexpr std::uint8_t AF_LINK = 18;

// Message types and version.
constexpr std::uint8_t RTM_VERSION = 5;
constexpr std::uint8_t RTM_ADD = 0x1;
constexpr std::uint8_t RTM_DELETE = 0x2;
constexpr std::uint8_t RTM_CHANGE = 0x3;
constexpr std::uint8_t RTM_GET = 0x4;
constexpr std::uint8_t RTM_GET2 = 0x14;

// Route flags (`rtm_flags`, `rtm_parentflags`).
constexpr int RTF_UP = 0x1;
constexpr int RTF_GATEWAY = 0x2;
constexpr int RTF_HOST = 0x4;
constexpr int RTF_REJECT = 0x8;
constexpr int RTF_DYNAMIC = 0x10;
constexpr int RTF_MODIFIED = 0x20;
constexpr int RTF_DONE = 0x40;
constexpr int RTF_CLONING = 0x100;
constexpr int RTF_LLINFO = 0x400;
constexpr int RTF_STATIC = 0x800;
constexpr int RTF_BLACKHOLE = 0x1000;
constexpr int RTF_PRCLONING = 0x10000;
constexpr int RTF_WASCLONED = 0x20000;
constexpr int RTF_IFSCOPE = 0x1000000;

// Bits of `rtm_addrs`: which socket addresses follow the header, in this order.
constexpr int RTA_DST = 0x1;
constexpr int RTA_GATEWAY = 0x2;
constexpr int RTA_NETMASK = 0x4;
constexpr int RTA_GENMASK = 0x8;
constexpr int RTA_IFP = 0x10;
constexpr int RTA_IFA = 0x20;
constexpr int RTA_AUTHOR = 0x40;
constexpr int RTA_BRD = 0x80;
constexpr int RTAX_MAX = 8;

// Generic socket address with its length byte.
struct sockaddr {
    std::uint8_t sa_len;
    std::uint8_t sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    std::uint8_t sin_len;
    std::uint8_t sin_family;
    std::uint16_t sin_port;
    ::in_addr sin_addr;  // same layout on both systems
    char sin_zero[8];
};

struct sockaddr_in6 {
    std::uint8_t sin6_len;
    std::uint8_t sin6_family;
    std::uint16_t sin6_port;
    std::uint32_t sin6_flowinfo;
    ::in6_addr sin6_addr;
    std::uint32_t sin6_scope_id;
};

// Link-level address; a route that leaves directly through an interface carries one as its
// gateway, naming the interface by index.
struct sockaddr_dl {
    std::uint8_t sdl_len;
    std::uint8_t sdl_family;
    std::uint16_t sdl_index;
    std::uint8_t sdl_type;
    std::uint8_t sdl_nlen;
    std::uint8_t sdl_alen;
    std::uint8_t sdl_slen;
    char sdl_data[12];
};

struct rt_metrics {
    std::uint32_t rmx_locks;
    std::uint32_t rmx_mtu;
    std::uint32_t rmx_hopcount;
    std::int32_t rmx_expire;
    std::uint32_t rmx_recvpipe;
    std::uint32_t rmx_sendpipe;
    std::uint32_t rmx_ssthresh;
    std::uint32_t rmx_rtt;
    std::uint32_t rmx_rttvar;
    std::uint32_t rmx_pksent;
    std::uint32_t rmx_state;
    std::uint32_t rmx_filler[3];
};

// Header of a routing message written to a route socket or read from NET_RT_DUMP/NET_RT_FLAGS.
struct rt_msghdr {
    std::uint16_t rtm_msglen;
    std::uint8_t rtm_version;
    std::uint8_t rtm_type;
    std::uint16_t rtm_index;
    int rtm_flags;
    int rtm_addrs;
    pid_t rtm_pid;
    int rtm_seq;
    int rtm_errno;
    int rtm_use;
    std::uint32_t rtm_inits;
    rt_metrics rtm_rmx;
};

// Header of a record read from NET_RT_DUMP2.
struct rt_msghdr2 {
    std::uint16_t rtm_msglen;
    std::uint8_t rtm_version;
    std::uint8_t rtm_type;
    std::uint16_t rtm_index;
    int rtm_flags;
    int rtm_addrs;
    std::int32_t rtm_refcnt;
    int rtm_parentflags;
    int rtm_reserved;
    int rtm_use;
    std::uint32_t rtm_inits;
    rt_metrics rtm_rmx;
};

static_assert(sizeof(sockaddr) == 16, "BSD sockaddr is 16 bytes");
static_assert(sizeof(sockaddr_in) == 16, "BSD sockaddr_in is 16 bytes");
static_assert(sizeof(sockaddr_in6) == 28, "BSD sockaddr_in6 is 28 bytes");
static_assert(sizeof(sockaddr_dl) == 20, "BSD sockaddr_dl is 20 bytes");
static_assert(sizeof(rt_metrics) == 56, "rt_metrics is 56 bytes");
static_assert(sizeof(rt_msghdr) == 92, "rt_msghdr is 92 bytes");
static_assert(sizeof(rt_msghdr2) == 92, "rt_msghdr2 is 92 bytes");
static_assert(offsetof(rt_msghdr, rtm_rmx) == 36, "metrics follow the header fields");
static_assert(offsetof(rt_msghdr2, rtm_parentflags) == 20, "parent flags at offset 20");

}  // namespace bsdnet
