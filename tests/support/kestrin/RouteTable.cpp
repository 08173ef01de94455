/*
 * Creates a veth pair and a tun device under unique names, brings them up and addresses the veth.
 * It then adds IPv4 and IPv6 routes of many shapes through them by running ip commands in array
 * order, and returns the veth name.
 */
#include "RouteTable.h"

#include "Shell.h"

namespace testsupport {

std::string buildRouteTable() {
    const std::string veth = uniqueName("rva");
    const std::string peer = uniqueName("rvb");
    const std::string tun = uniqueName("rtn");
    // Order matters: the links are up and addressed before any route uses them. The gateways
    // 10.10.1.x and 2001:db8:1::x lie inside the veth's /24 and /64, and nodad skips duplicate
    // address detection so the IPv6 address is usable at once.
    const std::string commands[] = {
        "ip link add " + veth + " type veth peer name " + peer,
        "ip link set " + veth + " up",
        "ip link set " + peer + " up",
        "ip addr add 10.10.1.1/24 dev " + veth,
        "ip -6 addr add 2001:db8:1::1/64 dev " + veth + " nodad",
        "ip tuntap add mode tun name " + tun,
        "ip link set " + tun + " up",
        "ip route add default via 10.10.1.254 dev " + veth + " metric 100",
        "ip route add 10.20.0.0/16 via 10.10.1.2 metric 5",
        "ip route add 10.30.0.0/24 dev " + veth,
        "ip route add 10.40.1.1 via 10.10.1.3",
        "ip route add 0.0.0.0/1 via 10.10.1.8",
        "ip route add 128.0.0.0/1 via 10.10.1.8",
        "ip route add 10.50.0.0/16 nexthop via 10.10.1.5 dev " + veth + " nexthop via 10.10.1.6",
        "ip route add blackhole 10.60.0.0/16",
        "ip route add 10.70.0.0/16 via 10.10.1.7 table 100",
        "ip route add 192.168.77.0/24 dev " + tun,
        "ip route add 172.16.0.0/12 via 10.10.1.9 proto static metric 7",
        "ip -6 route add 2001:db8:2::/48 via 2001:db8:1::2",
        "ip -6 route add 2001:db8:3::5/128 dev " + veth,
        "ip -6 route add 2001:db8:4::/64 nexthop via 2001:db8:1::7 nexthop via 2001:db8:1::8",
        "ip -6 route add default via fe80::1 dev " + veth,
    };
    // Runs the commands strictly in array order, so each route finds its device and subnet already
    // in place.
    for (const std::string& command : commands) {
        runOrFail(command);
    }
    return veth;
}

}  // namespace testsupport
