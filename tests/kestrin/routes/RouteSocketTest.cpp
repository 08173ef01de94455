// The platform layer's routing socket: BSD route messages written in a namespace, the errno they
// come back with, and the table `ip -j route` shows after each.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "IpJson.h"
#include "IsolatedNamespace.h"
#include "NetNamespace.h"
#include "Shell.h"
#include "bsdnet/RouteSocket.h"
#include "management/osx/StaticRoute.h"

namespace {

using testsupport::IsolatedNamespace;
using testsupport::runOrFail;
using testsupport::uniqueName;

// A route message as the library builds it, with every field at hand.
struct Message {
    // Laid out as the 140 bytes writeMessage sends: the header, then the destination, gateway and
    // netmask.
    static_route route;

    Message(std::uint8_t type, const char* destination, const char* mask, const char* gateway,
            unsigned hopCount = 0, int index = 0,
            int flags = bsdnet::RTF_UP | bsdnet::RTF_GATEWAY | bsdnet::RTF_STATIC) {
        // Zeroing first leaves at zero every header field not set below, and the port and padding
        // bytes of each address.
        std::memset(&route, 0, sizeof route);
        route.header.rtm_msglen = sizeof route;
        route.header.rtm_version = bsdnet::RTM_VERSION;
        route.header.rtm_type = type;
        // Only the low 16 bits of index are kept.
        route.header.rtm_index = static_cast<std::uint16_t>(index);
        route.header.rtm_flags = flags;
        route.header.rtm_addrs = bsdnet::RTA_DST | bsdnet::RTA_GATEWAY | bsdnet::RTA_NETMASK;
        route.header.rtm_rmx.rmx_hopcount = hopCount;
        set(route.dst, destination);
        set(route.gateway, gateway);
        set(route.netmask, mask);
    }

    static void set(bsdnet::sockaddr_in& address, const char* text) {
        // Fills only the length, family and address; the other bytes are left as they were.
        address.sin_len = sizeof address;
        address.sin_family = bsdnet::BSD_AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, text, &address.sin_addr), 1) << text;
    }
};

// Writes `length` bytes of `message` on a fresh routing socket: the errno, 0 for success.
int writeMessage(const void* message, std::size_t length) {
    // A fresh socket for each message carries no state from one step to the next.
    const int fd = bsdnet::socket(bsdnet::PF_ROUTE, SOCK_RAW, 0);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    errno = 0;
    const ssize_t written = bsdnet::write(fd, message, length);
    // errno is saved before close, which could otherwise change it.
    const int error = errno;
    bsdnet::close(fd);
    if (written >= 0) {
        // A successful write must accept the whole message.
        EXPECT_EQ(written, static_cast<ssize_t>(length));
        return 0;
    }
    EXPECT_EQ(written, -1);
    return error;
}

// Always sends the whole 140-byte static_route.
int writeMessage(const Message& message) { return writeMessage(&message.route, 140); }

TEST(RouteSocketTest, MessagesChangeTheTableAsBsdWould) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const std::string a = uniqueName("rsa"), aPeer = uniqueName("rsp");
        const std::string b = uniqueName("rsb"), bPeer = uniqueName("rsq");
        testsupport::makeUpVethPair(a, aPeer, {"10.9.0.1/24"});
        testsupport::makeUpVethPair(b, bPeer, {"10.8.0.1/24"});
        // Interface indexes as `ip` reports them, used by the steps that match on the interface.
        const int indexA = testsupport::ipLinkIndexes().at(a);
        const int indexB = testsupport::ipLinkIndexes().at(b);
        using namespace bsdnet;
        const std::string onA = " dev " + a;

        const struct {
            const char* name;
            Message message;
            // The errno the write must give, or 0 for success.
            int error;
            // Routes as `ip` shows them. RTF_STATIC maps to protocol static and its absence to
            // boot; RTF_REJECT gives an unreachable route with no gateway or device.
            std::vector<std::string> added;
            std::vector<std::string> removed;
        } steps[] = {
            {"add",
             Message(RTM_ADD, "10.20.0.0", "255.255.0.0", "10.9.0.2", 5),
             0,
             {"unicast 10.20.0.0/16 via 10.9.0.2" + onA + " metric 5 static"},
             {}},
            {"add again",
             Message(RTM_ADD, "10.20.0.0", "255.255.0.0", "10.9.0.3", 5),
             EEXIST,
             {},
             {}},
            {"change",
             Message(RTM_CHANGE, "10.20.0.0", "255.255.0.0", "10.9.0.3", 5),
             0,
             {"unicast 10.20.0.0/16 via 10.9.0.3" + onA + " metric 5 static"},
             {"unicast 10.20.0.0/16 via 10.9.0.2" + onA + " metric 5 static"}},
            {"change what is not there",
             Message(RTM_CHANGE, "10.21.0.0", "255.255.0.0", "10.9.0.3", 5),
             ESRCH,
             {},
             {}},
            {"same destination and mask, other metric: another route on Linux",
             Message(RTM_ADD, "10.20.0.0", "255.255.0.0", "10.9.0.4", 6),
             0,
             {"unicast 10.20.0.0/16 via 10.9.0.4" + onA + " metric 6 static"},
             {}},
            {"host bits are masked off",
             Message(RTM_ADD, "10.30.1.77", "255.255.255.0", "10.9.0.2"),
             0,
             {"unicast 10.30.1.0/24 via 10.9.0.2" + onA + " metric 0 static"},
             {}},
            {"host route",
             Message(RTM_ADD, "10.40.1.1", "255.255.255.255", "10.8.0.2"),
             0,
             {"unicast 10.40.1.1/32 via 10.8.0.2 dev " + b + " metric 0 static"},
             {}},
            {"the index is not sent on add: the gateway picks the interface",
             Message(RTM_ADD, "10.50.0.0", "255.255.0.0", "10.9.0.2", 0, indexB),
             0,
             {"unicast 10.50.0.0/16 via 10.9.0.2" + onA + " metric 0 static"},
             {}},
            {"not static",
             Message(RTM_ADD, "10.51.0.0", "255.255.0.0", "10.9.0.2", 0, 0, RTF_UP | RTF_GATEWAY),
             0,
             {"unicast 10.51.0.0/16 via 10.9.0.2" + onA + " metric 0 boot"},
             {}},
            {"reject: the route refuses its traffic",
             Message(RTM_ADD, "10.60.0.0", "255.255.0.0", "10.9.0.2", 0, 0,
                     RTF_UP | RTF_GATEWAY | RTF_REJECT),
             0,
             {"unreachable 10.60.0.0/16 metric 0 boot"},
             {}},
            {"non-contiguous mask",
             Message(RTM_ADD, "10.70.0.0", "255.0.255.0", "10.9.0.2"),
             EINVAL,
             {},
             {}},
            {"gateway 0.0.0.0 is not sent, and no interface either",
             Message(RTM_ADD, "10.71.0.0", "255.255.0.0", "0.0.0.0"),
             ENODEV,
             {},
             {}},
            {"gateway not on a link",
             Message(RTM_ADD, "10.72.0.0", "255.255.0.0", "10.7.0.1"),
             ENETUNREACH,
             {},
             {}},
            {"delete: hop count 0 matches any metric, the first goes",
             Message(RTM_DELETE, "10.20.0.0", "255.255.0.0", "0.0.0.0"),
             0,
             {},
             {"unicast 10.20.0.0/16 via 10.9.0.3" + onA + " metric 5 static"}},
            {"delete on the wrong interface",
             Message(RTM_DELETE, "10.20.0.0", "255.255.0.0", "0.0.0.0", 0, indexB),
             ESRCH,
             {},
             {}},
            {"delete through another gateway",
             Message(RTM_DELETE, "10.20.0.0", "255.255.0.0", "10.9.0.5"),
             ESRCH,
             {},
             {}},
            {"delete with its metric, gateway and interface",
             Message(RTM_DELETE, "10.20.0.0", "255.255.0.0", "10.9.0.4", 6, indexA),
             0,
             {},
             {"unicast 10.20.0.0/16 via 10.9.0.4" + onA + " metric 6 static"}},
            {"delete what is not there",
             Message(RTM_DELETE, "10.20.0.0", "255.255.0.0", "0.0.0.0"),
             ESRCH,
             {},
             {}},
            {"delete the unreachable route",
             Message(RTM_DELETE, "10.60.0.0", "255.255.0.0", "0.0.0.0"),
             0,
             {},
             {"unreachable 10.60.0.0/16 metric 0 boot"}},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            testsupport::expectRouteChange(
                [&step] {
                    // strerror of the expected error names it in the failure message.
                    EXPECT_EQ(writeMessage(step.message), step.error) << std::strerror(step.error);
                },
                step.added, step.removed);
        }
    });
}

TEST(RouteSocketTest, MessagesWithoutANetmaskAreHostRoutes) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const std::string a = uniqueName("rsa"), aPeer = uniqueName("rsp");
        testsupport::makeUpVethPair(a, aPeer, {"10.9.0.1/24"});

        // Header, destination and gateway only: 124 bytes.
        Message message(bsdnet::RTM_ADD, "10.40.2.2", "255.255.0.0", "10.9.0.2");
        // The netmask bit is cleared while the mask field still holds 255.255.0.0. The /32 result
        // therefore comes from the missing mask, not from the mask's bytes.
        message.route.header.rtm_addrs = bsdnet::RTA_DST | bsdnet::RTA_GATEWAY;
        // 124 = 92-byte header + 16-byte destination + 16-byte gateway; the netmask bytes after
        // that are not sent.
        message.route.header.rtm_msglen = 124;
        EXPECT_EQ(writeMessage(&message.route, 124), 0);
        EXPECT_EQ(testsupport::ipv4RouteSet(),
                  std::multiset<std::string>{"unicast 10.40.2.2/32 via 10.9.0.2 dev " + a +
                                             " metric 0 static"});
    });
}

TEST(RouteSocketTest, RefusesWhatIsNotARouteMessage) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        using namespace bsdnet;
        // Each case spoils a copy of good in one way. None of them may reach the table, which must
        // stay empty.
        const Message good(RTM_ADD, "10.20.0.0", "255.255.0.0", "10.9.0.2");
        const struct {
            const char* name;
            std::function<void(static_route&)> spoil;
            std::size_t length;
            // Example: the netmask sits at offset 124, so claiming 20 bytes makes it end at 144,
            // past the 140 bytes sent, and that case gets EINVAL.
            int error;
        } cases[] = {
            {"length differs from rtm_msglen", [](static_route&) {}, 139, EINVAL},
            {"shorter than a header", [](static_route& r) { r.header.rtm_msglen = 60; }, 60,
             EINVAL},
            {"another version", [](static_route& r) { r.header.rtm_version = 4; }, 140,
             EPROTONOSUPPORT},
            {"a query", [](static_route& r) { r.header.rtm_type = RTM_GET; }, 140, EOPNOTSUPP},
            {"no destination", [](static_route& r) { r.header.rtm_addrs = RTA_GATEWAY; }, 140,
             EINVAL},
            {"an address running past the end", [](static_route& r) { r.netmask.sin_len = 20; },
             140, EINVAL},
            {"an IPv6 destination", [](static_route& r) { r.dst.sin_family = BSD_AF_INET6; }, 140,
             EAFNOSUPPORT},
        };
        for (const auto& c : cases) {
            // A fresh copy for each case, so each case spoils only one thing.
            static_route route = good.route;
            c.spoil(route);
            EXPECT_EQ(writeMessage(&route, c.length), c.error) << c.name;
        }
        EXPECT_TRUE(testsupport::ipv4RouteSet().empty());

        // Writing through bsdnet::write on a plain UDP socket, which is not a routing socket, must
        // fail with EBADF.
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        errno = 0;
        EXPECT_EQ(bsdnet::write(udp, &good.route, 140), -1);
        EXPECT_EQ(errno, EBADF) << "only routing sockets are written here";
        ::close(udp);
        errno = 0;
        // Only PF_ROUTE with SOCK_RAW opens. Another family gives EAFNOSUPPORT and another type
        // gives EPROTONOSUPPORT.
        EXPECT_EQ(bsdnet::socket(AF_INET, SOCK_RAW, 0), -1);
        EXPECT_EQ(errno, EAFNOSUPPORT);
        errno = 0;
        EXPECT_EQ(bsdnet::socket(bsdnet::PF_ROUTE, SOCK_DGRAM, 0), -1);
        EXPECT_EQ(errno, EPROTONOSUPPORT);
    });
}

// Another process of the host sends the routing socket refusals under every sequence number the
// library could use next: the library reads only the kernel's answer, and the route is added.
TEST(RouteSocketTest, AnotherSendersAnswersAreNotTheKernels) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const std::string link = uniqueName("rsf"), peer = uniqueName("rsg");
        testsupport::makeUpVethPair(link, peer, {"10.9.0.1/24"});
        const int fd = bsdnet::socket(bsdnet::PF_ROUTE, SOCK_RAW, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // The routing socket has a netlink address; its port id is where the refusals are sent.
        sockaddr_nl own{};
        socklen_t length = sizeof own;
        ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length));

        // A second netlink socket acts as the other sender.
        const int sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        ASSERT_GE(sender, 0);
        sockaddr_nl target{};
        target.nl_family = AF_NETLINK;
        target.nl_pid = own.nl_pid;
        struct Refusal {
            nlmsghdr header;
            nlmsgerr error;
        };
        // A hundred refusals a datagram, for the sequence numbers 1 ... 2000.
        for (std::uint32_t first = 1; first <= 2000; first += 100) {
            // Twenty datagrams of 100 NLMSG_ERROR messages each cover sequence numbers 1 to 2000.
            // The vector value-initialises them, so every field not set below is zero.
            std::vector<Refusal> refusals(100);
            for (std::uint32_t i = 0; i < refusals.size(); ++i) {
                Refusal& refusal = refusals[i];
                refusal.header.nlmsg_len = sizeof(Refusal);
                refusal.header.nlmsg_type = NLMSG_ERROR;
                refusal.header.nlmsg_seq = first + i;
                // A netlink error message carries the negative errno.
                refusal.error.error = -EPERM;
            }
            const std::size_t bytes = refusals.size() * sizeof(Refusal);
            ASSERT_EQ(static_cast<ssize_t>(bytes),
                      ::sendto(sender, refusals.data(), bytes, 0,
                               reinterpret_cast<sockaddr*>(&target), sizeof target))
                << std::strerror(errno);
        }
        ::close(sender);

        const Message add(bsdnet::RTM_ADD, "10.20.0.0", "255.255.0.0", "10.9.0.2", 5);
        errno = 0;
        // The write must succeed in spite of the queued refusals, and the route must then appear
        // in the table.
        EXPECT_EQ(140, bsdnet::write(fd, &add.route, 140)) << std::strerror(errno);
        bsdnet::close(fd);
        EXPECT_NE(std::string::npos, runOrFail("ip route show 10.20.0.0/16").find("via 10.9.0.2"));
    });
}

}  // namespace
