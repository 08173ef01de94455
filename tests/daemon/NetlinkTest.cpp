// The daemon's netlink exchange against the kernel of a network namespace the test makes: route
// and socket dumps, requests the kernel refuses, and answers that are not the kernel's answer to
// this request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "IsolatedNamespace.h"
#include "NetNamespace.h"
#include "Netlink.h"
#include "Shell.h"

using namespace testsupport;

namespace {

// An interface "q0" (one end of a veth pair) with 10.77.0.1/24, up, and a default route through
// 10.77.0.254 of metric 7, in the calling thread's (isolated) namespace; its index.
int makeNetwork() {
    makeUpVethPair("q0", "q0peer", {"10.77.0.1/24"});
    runOrFail("ip route add default via 10.77.0.254 dev q0 metric 7");
    // if_nametoindex gives 0 for an unknown name; the tests compare this index with the RTA_OIF of
    // dumped routes.
    return static_cast<int>(::if_nametoindex("q0"));
}

// Appends one route attribute to `body`: the rtattr header, the payload, then zero padding up to
// the next 4-byte boundary, so the next attribute starts where RTA_NEXT looks for it.
void addAttribute(std::string& body, unsigned short type, const void* data, size_t size) {
    rtattr attribute{};
    attribute.rta_type = type;
    // rta_len counts the header and payload but not the padding: a 4-byte address gives
    // RTA_LENGTH(4) = 8, and 8 bytes are appended with no padding.
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    body.append(reinterpret_cast<const char*>(&attribute), sizeof attribute);
    body.append(static_cast<const char*>(data), size);
    body.resize(RTA_ALIGN(body.size()), '\0');
}

// An IPv4 unicast route of the main table: `destination`/`length` via `gateway` (none when
// empty) out of interface `index`.
std::string routeBody(const char* destination, int length, const char* gateway, int index) {
    rtmsg header{};
    header.rtm_family = AF_INET;
    header.rtm_dst_len = static_cast<unsigned char>(length);
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_STATIC;
    // A route with a gateway is of universe scope; one without is of link scope, directly on the
    // interface's link.
    header.rtm_scope = gateway[0] != '\0' ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    header.rtm_type = RTN_UNICAST;
    std::string body = netlink::bodyBytes(header);
    // The attributes must start at RTM_RTA of the header, its aligned end, so the body is padded
    // before any attribute is added.
    body.resize(NLMSG_ALIGN(body.size()), '\0');
    // One buffer serves both the destination and the gateway, since each is copied into `body`
    // before it is reused.
    in_addr address{};
    // A length of 0 is a default route, which carries no RTA_DST.
    if (length > 0) {
        ::inet_pton(AF_INET, destination, &address);
        addAttribute(body, RTA_DST, &address, sizeof address);
    }
    if (gateway[0] != '\0') {
        ::inet_pton(AF_INET, gateway, &address);
        addAttribute(body, RTA_GATEWAY, &address, sizeof address);
    }
    // RTA_OIF is sent even when `index` names no interface, as the ENODEV row's 999 does.
    addAttribute(body, RTA_OIF, &index, sizeof index);
    return body;
}

// A route of a dump: its destination length, interface and metric.
struct DumpedRoute {
    // -1 is never a destination length, so a route left unparsed is never taken for a default
    // route (length 0).
    int length = -1;
    int interface = 0;
    int metric = 0;
    // Kept so a route with a marked protocol can be told from the kernel's own routes.
    unsigned char protocol = 0;
};

DumpedRoute dumpedRoute(const nlmsghdr& message) {
    DumpedRoute route;
    const auto* header = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    route.length = header->rtm_dst_len;
    route.protocol = header->rtm_protocol;
    // `left` starts at the bytes after the rtmsg header; RTA_OK and RTA_NEXT shrink it and stop at
    // its end or at a malformed attribute.
    int left = static_cast<int>(RTM_PAYLOAD(&message));
    for (const rtattr* attribute = RTM_RTA(header); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == RTA_OIF) {
            // memcpy rather than a cast, since attribute data carries only 4-byte alignment; both
            // attributes hold a 32-bit value.
            std::memcpy(&route.interface, RTA_DATA(attribute), 4);
        } else if (attribute->rta_type == RTA_PRIORITY) {
            // A route without RTA_PRIORITY keeps metric 0.
            std::memcpy(&route.metric, RTA_DATA(attribute), 4);
        }
    }
    return route;
}

// The default routes of the main table of `family`, as one dump on `kernel` gives them.
int defaultRoutes(netlink::Socket& kernel, int family, std::vector<DumpedRoute>& routes) {
    rtmsg query{};
    query.rtm_family = static_cast<unsigned char>(family);
    // The query names only the family, so the dump holds the routes of every table; the filter
    // below keeps the main table's default routes.
    return kernel.dump(RTM_GETROUTE, netlink::bodyBytes(query), [&](const nlmsghdr& message) {
        // Every message passed to the callback of a route dump is expected to be a route.
        EXPECT_EQ(RTM_NEWROUTE, message.nlmsg_type);
        const DumpedRoute route = dumpedRoute(message);
        if (route.length == 0 &&
            static_cast<const rtmsg*>(NLMSG_DATA(&message))->rtm_table == RT_TABLE_MAIN) {
            routes.push_back(route);
        }
    });
}

ifinfomsg loopbackLink() {
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    // With ifi_index set and no dump flag, RTM_GETLINK asks for this one link.
    link.ifi_index = static_cast<int>(::if_nametoindex("lo"));
    return link;
}

// A message of `type` with `body` under the sequence number of a socket's first request, as
// another process could send it.
template <class Body>
std::string forgedAnswer(uint16_t type, const Body& body) {
    nlmsghdr header{};
    // NLMSG_LENGTH adds the aligned 16-byte header: an rtmsg of 12 bytes gives a length of 28.
    header.nlmsg_len = NLMSG_LENGTH(sizeof body);
    header.nlmsg_type = type;
    // Marked as part of a multipart answer, as a dump's messages are.
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = 1;
    std::string message = netlink::bodyBytes(header) + netlink::bodyBytes(body);
    // Padding lets two forged messages be joined into one datagram and still be walked with
    // NLMSG_NEXT.
    message.resize(NLMSG_ALIGN(message.size()), '\0');
    return message;
}

TEST(Netlink, RouteDumpsOfBothFamiliesOnOneSocket) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const int index = makeNetwork();
        netlink::Socket kernel(NETLINK_ROUTE);
        ASSERT_EQ(0, kernel.openError());
        std::vector<DumpedRoute> ipv4, ipv6;
        // Both dumps use one socket, so the second one checks that a later request's answer is
        // still matched.
        ASSERT_EQ(0, defaultRoutes(kernel, AF_INET, ipv4));
        ASSERT_EQ(1u, ipv4.size());
        EXPECT_EQ(index, ipv4[0].interface);
        EXPECT_EQ(7, ipv4[0].metric);
        ASSERT_EQ(0, defaultRoutes(kernel, AF_INET6, ipv6)) << "the second request on the socket";
        // Only an IPv4 default route was added, so the IPv6 dump finds none.
        EXPECT_TRUE(ipv6.empty());
    });
}

TEST(Netlink, SocketDumpFindsTheListenerOfThisNamespace) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 lets the kernel pick a free port; getsockname reads back which one.
        ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ASSERT_EQ(0, ::listen(listener, 1));
        ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));

        inet_diag_req_v2 request{};
        request.sdiag_family = AF_INET;
        request.sdiag_protocol = IPPROTO_TCP;
        // idiag_states is a bit mask of TCP states; only the bit of TCP_LISTEN is set, so only
        // listeners are dumped.
        request.idiag_states = 1U << TCP_LISTEN;
        std::vector<uint16_t> ports;
        netlink::Socket kernel(NETLINK_SOCK_DIAG);
        EXPECT_EQ(0, kernel.dump(SOCK_DIAG_BY_FAMILY, netlink::bodyBytes(request),
                                 [&](const nlmsghdr& message) {
                                     const auto* found =
                                         static_cast<const inet_diag_msg*>(NLMSG_DATA(&message));
                                     ports.push_back(ntohs(found->id.idiag_sport));
                                 }));
        ::close(listener);
        EXPECT_EQ(std::vector<uint16_t>{ntohs(address.sin_port)}, ports)
            << "the fresh namespace holds no other listener";
    });
}

TEST(Netlink, RefusedRequestsGiveTheKernelsErrno) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const int index = makeNetwork();
        inet_diag_req_v2 nobody{};
        nobody.sdiag_family = AF_INET;
        nobody.sdiag_protocol = IPPROTO_TCP;
        // All states, ports 1 and 2 and no cookie: without the dump flag this is a lookup of one
        // exact socket, which nobody holds.
        nobody.idiag_states = ~0U;
        nobody.id.idiag_sport = htons(1);
        nobody.id.idiag_dport = htons(2);
        nobody.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        nobody.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        struct Row {
            const char* name;
            int protocol;
            uint16_t type;
            uint16_t flags;
            std::string body;
            int error;
        };
        const std::vector<Row> rows = {
            {"a new route", NETLINK_ROUTE, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL,
             routeBody("10.78.0.0", 16, "10.77.0.2", index), 0},
            {"that route again", NETLINK_ROUTE, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL,
             routeBody("10.78.0.0", 16, "10.77.0.2", index), EEXIST},
            {"a route of no interface", NETLINK_ROUTE, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL,
             routeBody("10.79.0.0", 16, "", 999), ENODEV},
            {"a gateway of no network", NETLINK_ROUTE, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL,
             routeBody("10.79.0.0", 16, "10.99.0.2", index), ENETUNREACH},
            {"deleting the new route", NETLINK_ROUTE, RTM_DELROUTE, 0,
             routeBody("10.78.0.0", 16, "10.77.0.2", index), 0},
            {"deleting it again", NETLINK_ROUTE, RTM_DELROUTE, 0,
             routeBody("10.78.0.0", 16, "10.77.0.2", index), ESRCH},
            {"the socket of nobody", NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY, NLM_F_ACK,
             netlink::bodyBytes(nobody), ENOENT},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // A socket per row, so each command is the first request on its socket.
            netlink::Socket kernel(row.protocol);
            // command gives 0 for the kernel's acknowledgement and the positive errno of a
            // refusal.
            EXPECT_EQ(row.error, kernel.command(row.type, row.flags, row.body));
        }
        // The refused rows must not have touched the table, and the created route must be gone
        // after its deletion.
        EXPECT_NE(std::string::npos, runOrFail("ip route show default").find("metric 7"))
            << "the table is left as it was";
        EXPECT_EQ(std::string::npos, runOrFail("ip route show").find("10.78.0.0"));
    });
}

// Whatever another process sends to the socket is not taken for the kernel's answer, even with
// the request's sequence number: neither a route nor an error.
TEST(Netlink, AnotherSendersMessagesAreIgnored) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        makeNetwork();
        netlink::Socket kernel(NETLINK_ROUTE);
        // A port id of 0 would address the kernel itself, so the forged messages need the socket's
        // own nonzero id.
        ASSERT_NE(0u, kernel.portId());

        rtmsg route{};
        route.rtm_family = AF_INET;
        route.rtm_table = RT_TABLE_MAIN;
        // A protocol value marking the forged route: if the dump took it, a default route of
        // protocol 0xAB would show up.
        route.rtm_protocol = 0xAB;
        route.rtm_type = RTN_UNICAST;
        nlmsgerr refusal{};
        // If the forged error were taken for the answer, the dump would end with EPERM instead of
        // 0.
        refusal.error = -EPERM;
        const std::string forged =
            forgedAnswer(RTM_NEWROUTE, route) + forgedAnswer(NLMSG_ERROR, refusal);

        const int sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        ASSERT_GE(sender, 0);
        sockaddr_nl target{};
        target.nl_family = AF_NETLINK;
        target.nl_pid = kernel.portId();
        // The forged datagram is queued before the dump is sent, so it is read ahead of the
        // kernel's answer.
        const ssize_t sent = ::sendto(sender, forged.data(), forged.size(), 0,
                                      reinterpret_cast<sockaddr*>(&target), sizeof target);
        ::close(sender);
        ASSERT_EQ(static_cast<ssize_t>(forged.size()), sent) << std::strerror(errno);

        std::vector<DumpedRoute> routes;
        ASSERT_EQ(0, defaultRoutes(kernel, AF_INET, routes));
        // Exactly one default route: the forged route, also of the main table with length 0, was
        // skipped.
        ASSERT_EQ(1u, routes.size());
        EXPECT_NE(0xAB, routes[0].protocol);
        EXPECT_EQ(7, routes[0].metric);
    });
}

// The kernel's acknowledgement of an earlier request, still queued, is not the answer to the
// next one.
TEST(Netlink, AnEarlierRequestsAnswerIsIgnored) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const int index = makeNetwork();
        netlink::Socket kernel(NETLINK_ROUTE);
        int links = 0;
        // The link comes first, its acknowledgement after it: the exchange ends at the link.
        ASSERT_EQ(0, kernel.exchange(RTM_GETLINK, NLM_F_ACK, netlink::bodyBytes(loopbackLink()),
                                     [&](const nlmsghdr& message) {
                                         links += message.nlmsg_type == RTM_NEWLINK;
                                         return false;
                                     }));
        EXPECT_EQ(1, links);
        // The queued acknowledgement carries error 0; if command took it for its answer, it would
        // give 0 rather than ESRCH for the absent route.
        EXPECT_EQ(ESRCH,
                  kernel.command(RTM_DELROUTE, 0, routeBody("10.78.0.0", 16, "10.77.0.2", index)));
    });
}

// A question whose answer never ends (an answer without an end mark, read on) ends at the bound.
TEST(Netlink, SilentKernelEndsTheExchange) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        // The exchange waits at most 100 ms for the kernel's next message.
        netlink::Socket kernel(NETLINK_ROUTE, std::chrono::milliseconds(100));
        int links = 0;
        // Without NLM_F_ACK the single link comes with no end mark; the callback's true asks to
        // read on, so only the bound ends the wait.
        EXPECT_EQ(ETIMEDOUT, kernel.exchange(RTM_GETLINK, 0, netlink::bodyBytes(loopbackLink()),
                                             [&](const nlmsghdr& message) {
                                                 links += message.nlmsg_type == RTM_NEWLINK;
                                                 return true;
                                             }));
        EXPECT_EQ(1, links);
    });
}

// The opener every netlink user of the daemon goes through: close-on-exec, with the flags asked
// for, bound to the groups asked for (a new link's announcement arrives), or the error of the
// step that failed.
TEST(Netlink, OpenedSocketsHaveTheirGroupsAndFlags) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        struct Row {
            const char* name;
            int protocol;
            uint32_t groups;
            int flags;
            int error;
        };
        const std::vector<Row> rows = {
            {"a route socket", NETLINK_ROUTE, 0, 0, 0},
            {"a route event socket", NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_ROUTE, SOCK_NONBLOCK,
             0},
            {"a socket diagnosis socket", NETLINK_SOCK_DIAG, 0, 0, 0},
            {"no such protocol", MAX_LINKS, 0, 0, EPROTONOSUPPORT},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Cleared so an errno left over from an earlier step is not read as this row's error.
            errno = 0;
            const int fd = netlink::openSocket(row.protocol, row.groups, row.flags);
            if (row.error != 0) {
                EXPECT_EQ(-1, fd);
                EXPECT_EQ(row.error, errno);
                continue;
            }
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ((row.flags & SOCK_NONBLOCK) != 0, (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
            sockaddr_nl local{};
            socklen_t length = sizeof local;
            ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length));
            // getsockname reports the groups the socket was bound to; 0 for a socket without
            // events.
            EXPECT_EQ(row.groups, local.nl_groups);
            // A nonzero port id shows that the socket was bound.
            EXPECT_NE(0u, local.nl_pid) << "bound to a port id";
            ::close(fd);
        }

        // Opened before the link is made, so the announcement of the new link is queued on it.
        const int events = netlink::openSocket(NETLINK_ROUTE, RTMGRP_LINK, SOCK_NONBLOCK);
        ASSERT_GE(events, 0) << std::strerror(errno);
        makeNetwork();
        pollfd ready{events, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&ready, 1, 10000)) << "no announcement of the new link";
        // Aligned for the nlmsghdr cast below; 64 KiB is enough for the announcement of one link.
        alignas(nlmsghdr) char buffer[65536];
        const ssize_t got = ::recv(events, buffer, sizeof buffer, 0);
        ::close(events);
        ASSERT_GE(got, static_cast<ssize_t>(sizeof(nlmsghdr)));
        EXPECT_EQ(RTM_NEWLINK, reinterpret_cast<const nlmsghdr*>(buffer)->nlmsg_type);
    });
}

}  // namespace
