/*
 * Builds the laptop network out of shell commands run in namespaces. The constructor makes three
 * routers, each with an uplink to the internet namespace and a bridge as its switch, then veth
 * pairs for the laptop's two links, plus pairs of the same names kept whole inside the twin. Plug
 * and join steps raise or lower a far end to give or take carrier, then run the same ip command in
 * the twin and on the laptop. The café's DHCP exchange runs dnsmasq in the café router and
 * dhclient on the laptop with the embedded script, which replays each lease on the twin through
 * `ip -n` and keeps its records in the logs directory. serveLease runs before askForLease, whose
 * log name follows leasesServed.
 */
#include "LaptopNetwork.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>

#include "Eventually.h"

namespace testsupport {

namespace {

// Office and Home both answer 10.61.1; only the café has a subnet of its own, so plugging in at
// home lands in the office's subnet again.
std::string subnetOf(LaptopNetwork::Lan lan) {
    return lan == LaptopNetwork::Lan::Cafe ? "10.62.1" : "10.61.1";
}

// The DHCP client's configuration: it asks for classless static routes besides the usual.
const char* const kDhcpClientConfig =
    "option rfc3442-classless-static-routes code 121 = array of unsigned integer 8;\n"
    "request subnet-mask, broadcast-address, routers, rfc3442-classless-static-routes;\n";

// The DHCP client's script (dhclient's variables): installs a lease on this host and the same on
// the twin (@TWIN@), the way @FLAVOUR@ says (1: NetworkManager's, 0: dhclient's own). It
// remembers what it installed in @DIR@/installed: on a new lease, routes the new one lacks go and
// its new routes come; a new address (or mask) replaces everything. Steps a host refused are
// written to @DIR@/<host>-errors; each lease installed adds a line to @DIR@/bound.
const char* const kDhcpClientScript = R"(#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
case "$reason" in BOUND|RENEW|REBIND|REBOOT) ;; *) exit 0 ;; esac
dir=@DIR@
twin=@TWIN@
nm=@FLAVOUR@
on_both() {
    ip -n "$twin" "$@" || echo "ip $*" >> "$dir/twin-errors"
    ip "$@" 2> /dev/null || echo "ip $*" >> "$dir/laptop-errors"
}
bits=0
for octet in $(echo "$new_subnet_mask" | tr . ' '); do
    while [ "$octet" -gt 0 ]; do bits=$((bits + (octet & 1))); octet=$((octet >> 1)); done
done
address="$new_ip_address/$bits"
pairs=""
if [ -n "$new_rfc3442_classless_static_routes" ]; then
    set -- $new_rfc3442_classless_static_routes
    while [ $# -ge 5 ]; do
        length=$1; shift; net=""; i=0
        while [ $i -lt 4 ]; do
            if [ $((i * 8)) -lt "$length" ]; then byte=$1; shift; else byte=0; fi
            net="$net${net:+.}$byte"; i=$((i + 1))
        done
        pairs="$pairs $net/$length,$1.$2.$3.$4"; shift 4
    done
else
    pairs="0.0.0.0/0,${new_routers%% *}"
fi
routes=""
for pair in $pairs; do
    if [ "$nm" = 1 ]; then
        line="${pair%,*} via ${pair#*,} dev $interface proto dhcp src $new_ip_address metric 600"
    else
        line="${pair%,*} via ${pair#*,} dev $interface"
    fi
    routes="$routes$line
"
done
old_address=""
old_routes=""
if [ -f "$dir/installed" ]; then
    old_address=$(sed -n 's/^address //p' "$dir/installed")
    old_routes=$(sed -n 's/^route //p' "$dir/installed")
fi
echo "$old_routes" | while read -r line; do
    [ -n "$line" ] || continue
    if [ "$old_address" != "$address" ] || ! echo "$routes" | grep -qxF "$line"; then
        on_both route del $line
    fi
done
if [ "$old_address" != "$address" ]; then
    [ -z "$old_address" ] || on_both addr del "$old_address" dev "$interface"
    if [ "$nm" = 1 ]; then
        on_both addr add "$address" dev "$interface" noprefixroute
        on_both route add "$new_network_number/$bits" dev "$interface" proto kernel scope link             src "$new_ip_address" metric 600
    else
        on_both addr add "$address" broadcast + dev "$interface"
    fi
fi
echo "$routes" | while read -r line; do
    [ -n "$line" ] || continue
    if [ "$old_address" != "$address" ] || ! echo "$old_routes" | grep -qxF "$line"; then
        on_both route add $line
    fi
done
{
    echo "address $address"
    echo "$routes" | sed -n 's/^./route &/p'
} > "$dir/installed"
echo "$reason" >> "$dir/bound"
)";

// The subnet mask of `bits` bits, dotted.
std::string maskOf(int bits) {
    const unsigned long mask = bits == 0 ? 0 : (0xffffffffUL << (32 - bits)) & 0xffffffffUL;
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) + "." +
           std::to_string((mask >> 8) & 255) + "." + std::to_string(mask & 255);
}

// A file's line count; askForLease compares it before and after to see the lease script append its
// reason to bound.
std::size_t linesOf(const std::string& path) { return countOf(readFile(path), "\n"); }

}  // namespace

std::string LaptopNetwork::gateway(Lan lan) {
    return subnetOf(lan) + (lan == Lan::Home ? ".254" : ".1");
}

std::string LaptopNetwork::laptopAddress(Lan lan) { return subnetOf(lan) + ".10"; }

LaptopNetwork::LaptopNetwork(const NetNamespace& internet, const NetNamespace& laptop)
    : internetNs(internet),
      laptopNs(laptop),
      wiredLink(uniqueName("lw")),
      wifiLink(uniqueName("lf")),
      wiredPort(uniqueName("pw")),
      wifiPort(uniqueName("pf")),
      twinWiredPort(uniqueName("tw")),
      twinWifiPort(uniqueName("tf")) {
    // The internet namespace forwards between the routers' uplinks, in both families.
    internetNs.execOrFail(
        "sysctl -qw net.ipv4.ip_forward=1 && sysctl -qw net.ipv6.conf.all.forwarding=1");
    makeRouter(Lan::Office, 1);
    makeRouter(Lan::Cafe, 2);
    makeRouter(Lan::Home, 3);
    // The internet reaches the office's subnet through the office at first.
    internetNs.execOrFail(
        "ip route add 10.61.1.0/24 via 10.250.1.2 && "
        "ip route add 10.62.1.0/24 via 10.250.2.2 && "
        "ip -6 route add fd62::/64 via fd50:2::2");
    // The laptop's links, their far ends in the switches, without carrier.
    makeVethPair(wiredLink, &laptopNs, wiredPort, routers.at(Lan::Office).ns.get());
    // The laptop's ends stay in laptopNs; the Wi-Fi's far end sits in the café router, the wired
    // one's in the office router until plugWired moves it.
    makeVethPair(wifiLink, &laptopNs, wifiPort, routers.at(Lan::Cafe).ns.get());
    // The twin's links have both ends inside the twin, so its carrier follows twinWiredPort and
    // twinWifiPort, and no packet from a router ever reaches it.
    makeVethPair(wiredLink, &twinNs, twinWiredPort, &twinNs);
    makeVethPair(wifiLink, &twinNs, twinWifiPort, &twinNs);
    // Each port joins its router's bridge; at first only the office and café switches hold one.
    for (const std::string& port : {wiredPort, wifiPort}) {
        const Lan lan = port == wiredPort ? Lan::Office : Lan::Cafe;
        router(lan).execOrFail("ip link set " + port + " master " + bridge(lan));
    }
    // No duplicate address detection anywhere: addresses serve at once, in both hosts alike.
    const std::string links = "for l in " + wiredLink + " " + wifiLink +
                              "; do sysctl -qw net.ipv6.conf.$l.accept_dad=0 && "
                              "sysctl -qw net.ipv6.conf.$l.accept_ra=0 && ip link set $l up; done";
    // The same loop on both hosts: no DAD, no router advertisements until a step turns them on,
    // links up but without carrier, since only setCarrier raises the far ends.
    laptopNs.execOrFail(links);
    twinNs.execOrFail(links);
}

LaptopNetwork::~LaptopNetwork() {
    // Child processes go first: three of them run in router namespaces that routers.clear()
    // releases next, the DHCP client in the laptop's.
    officeServer.stop();
    dhcpClient.stop();
    dhcpServer.stop();
    advertiser.stop();
    // The links go with the namespaces; the internet's routes to the LANs go with their uplinks.
    routers.clear();
    // Deleting a veth end deletes its peer too; exec rather than execOrFail, joined by ';', so a
    // link already gone neither fails the test nor keeps the other from going.
    laptopNs.exec("ip link del " + wiredLink + "; ip link del " + wifiLink);
}

void LaptopNetwork::makeRouter(Lan lan, int number) {
    Router router;
    router.ns = std::make_unique<NetNamespace>("rt");
    router.bridge = uniqueName("br");
    router.uplink = uniqueName("up");
    router.number = number;
    const std::string internetEnd = uniqueName("ui");
    const std::string n = std::to_string(number);
    // The internet end takes .1 of the /30 and ::1; DAD is off on it, so its IPv6 address serves
    // at once.
    makeVethPair(router.uplink, router.ns.get(), internetEnd, &internetNs);
    internetNs.execOrFail("sysctl -qw net.ipv6.conf." + internetEnd +
                          ".accept_dad=0 && ip addr add 10.250." + n + ".1/30 dev " + internetEnd +
                          " && ip -6 addr add fd50:" + n + "::1/64 dev " + internetEnd +
                          " && ip link set " + internetEnd + " up");
    // One && chain, so the first failing step stops the rest and execOrFail fails the test;
    // default.accept_dad is set before the bridge exists, so the bridge comes up without DAD as
    // well.
    std::ostringstream setUp;
    setUp << "sysctl -qw net.ipv4.ip_forward=1 && sysctl -qw net.ipv6.conf.all.forwarding=1"
          << " && sysctl -qw net.ipv6.conf.default.accept_dad=0"
          << " && sysctl -qw net.ipv6.conf." << router.uplink << ".accept_dad=0"
          << " && ip addr add 10.250." << n << ".2/30 dev " << router.uplink
          << " && ip -6 addr add fd50:" << n << "::2/64 dev " << router.uplink << " && ip link set "
          << router.uplink << " up"
          << " && ip route add default via 10.250." << n << ".1"
          << " && ip -6 route add default via fd50:" << n << "::1"
          << " && ip link add " << router.bridge << " type bridge"
          << " && sysctl -qw net.ipv6.conf." << router.bridge << ".accept_dad=0"
          << " && ip addr add " << gateway(lan) << "/24 dev " << router.bridge;
    // Only the café's LAN carries IPv6.
    if (lan == Lan::Cafe) {
        setUp << " && ip -6 addr add fd62::1/64 dev " << router.bridge;
    }
    setUp << " && ip link set " << router.bridge << " up";
    router.ns->execOrFail(setUp.str());
    // std::map::emplace keeps an entry already present for lan; the constructor makes each Lan
    // once.
    routers.emplace(lan, std::move(router));
}

// The twin runs first and must succeed; the laptop's status goes back to the caller, its output
// copied only when output is given.
int LaptopNetwork::onBoth(const std::string& command, std::string* output) {
    twinNs.execOrFail(command);
    std::string text;
    const int status = laptopNs.exec(command, &text);
    if (output != nullptr) {
        *output = text;
    }
    return status;
}

void LaptopNetwork::setCarrier(const std::string& port, const std::string& twinPort, Lan lan,
                               bool up) {
    // A veth end has carrier only while its peer is up, so raising the router's port and the
    // twin's counterpart gives both hosts' links carrier together.
    const std::string state = up ? " up" : " down";
    router(lan).execOrFail("ip link set " + port + state);
    twinNs.execOrFail("ip link set " + twinPort + state);
}

void LaptopNetwork::deconfigure(const std::string& link) {
    // IPv4 addresses and routes go entirely, IPv6 only at global scope, so link-local addresses
    // and routes stay as after a real unplug; && stops at the first failing flush.
    const std::string command = "ip -4 addr flush dev " + link + " && ip -6 addr flush dev " +
                                link + " scope global && ip -4 route flush dev " + link +
                                " && ip -6 route flush dev " + link + " scope global";
    laptopNs.execOrFail(command);
    twinNs.execOrFail(command);
}

int LaptopNetwork::plugWired(Lan lan, std::string* output) {
    Router& to = routers.at(lan);
    if (lan != wiredAt) {
        // The cable goes into another switch: the port moves to that router, and the internet
        // reaches the subnet through it from now on.
        routers.at(wiredAt).ns->execOrFail("ip link set " + wiredPort + " down && ip link set " +
                                           wiredPort + " netns " + to.ns->name());
        to.ns->execOrFail("ip link set " + wiredPort + " master " + to.bridge);
        internetNs.execOrFail("ip route replace " + subnetOf(lan) + ".0/24 via 10.250." +
                              std::to_string(to.number) + ".2");
        wiredAt = lan;
    }
    // A moved port arrives down; this raises it, so carrier comes before the address.
    setCarrier(wiredPort, twinWiredPort, lan, true);
    const std::string address = laptopAddress(lan);
    // The status is the whole chain's on the laptop: when the address add fails, the route add is
    // never tried.
    return onBoth("ip addr add " + address + "/24 dev " + wiredLink +
                      " && ip route add default via " + gateway(lan) + " dev " + wiredLink +
                      " proto dhcp src " + address + " metric 100",
                  output);
}

void LaptopNetwork::unplugWired() {
    // The port lives in the router of wiredAt, the switch plugWired used last.
    setCarrier(wiredPort, twinWiredPort, wiredAt, false);
    deconfigure(wiredLink);
}

int LaptopNetwork::wifiUp(std::string* output) {
    setCarrier(wifiPort, twinWifiPort, Lan::Cafe, true);
    const std::string address = laptopAddress(Lan::Cafe);
    // IPv6 address first, then IPv4 and a default of metric 600, behind the wired default's 100.
    return onBoth("ip -6 addr add " + laptopIPv6Address() + "/64 dev " + wifiLink +
                      " && ip addr add " + address + "/24 dev " + wifiLink +
                      " && ip route add default via " + gateway(Lan::Cafe) + " dev " + wifiLink +
                      " proto dhcp src " + address + " metric 600",
                  output);
}

void LaptopNetwork::wifiDown() {
    setCarrier(wifiPort, twinWifiPort, Lan::Cafe, false);
    deconfigure(wifiLink);
}

void LaptopNetwork::acceptRouterAdvertisements() {
    // accept_ra 2 takes advertisements even where forwarding is on.
    const std::string command = "sysctl -qw net.ipv6.conf." + wifiLink + ".accept_ra=2";
    laptopNs.execOrFail(command);
    twinNs.execOrFail(command);
}

void LaptopNetwork::joinCafeByDhcp(DhcpClient client, const Lease& lease) {
    // Every occurrence of each placeholder is replaced, the search starting again from the top
    // after each; the twin's name ends up in the script's `ip -n`.
    std::string script = kDhcpClientScript;
    const std::pair<std::string, std::string> fills[] = {
        {"@DIR@", logs.path()},
        {"@TWIN@", twinNs.name()},
        {"@FLAVOUR@", client == DhcpClient::NetworkManager ? "1" : "0"}};
    for (const auto& [name, value] : fills) {
        for (std::size_t at = script.find(name); at != std::string::npos; at = script.find(name)) {
            script.replace(at, name.size(), value);
        }
    }
    // Mode 0755 so dhclient can execute the script.
    writeFile(logs.file("dhcp-script"), script, 0755);
    writeFile(logs.file("dhclient.conf"), kDhcpClientConfig);
    // The server listens before carrier comes up, so the client's first request finds it;
    // ASSERT_NO_FATAL_FAILURE returns from here on a fatal failure inside.
    ASSERT_NO_FATAL_FAILURE(serveLease(lease));
    setCarrier(wifiPort, twinWifiPort, Lan::Cafe, true);
    // The client's first request must not meet a switch port that has not yet taken the
    // carrier's news (the kernel passes it on a moment later).
    ASSERT_TRUE(eventually(
        [&] {
            // Both sides must be ready within ten seconds: the bridge port forwarding and the
            // laptop's link UP.
            return router(Lan::Cafe).exec("bridge link show dev " + wifiPort +
                                          " | grep -q 'state forwarding'") == 0 &&
                   laptopNs.exec("ip link show " + wifiLink + " | grep -q 'state UP'") == 0;
        },
        std::chrono::seconds(10)))
        << router(Lan::Cafe).execOrFail("bridge link show");
    // The laptop's status is dropped; the twin's add must still succeed.
    onBoth("ip -6 addr add " + laptopIPv6Address() + "/64 dev " + wifiLink + " nodad", nullptr);
    ASSERT_NO_FATAL_FAILURE(askForLease());
}

void LaptopNetwork::renewLease(const Lease& lease) {
    // The new server runs first so the client's fresh request gets the new lease.
    ASSERT_NO_FATAL_FAILURE(serveLease(lease));
    // The client asks again from the start, as after a restart: for its lease's address.
    dhcpClient.signal(SIGKILL);
    dhcpClient.stop();
    ASSERT_NO_FATAL_FAILURE(askForLease());
}

// Lines the script's on_both wrote when the laptop's ip refused a step.
std::string LaptopNetwork::leaseErrors() const { return readFile(logs.file("laptop-errors")); }

void LaptopNetwork::serveLease(const Lease& lease) {
    // One server at a time: the previous lease's server goes first.
    dhcpServer.stop();
    const std::string address = laptopAddress(Lan::Cafe);
    std::vector<std::string> argv = {
        "/usr/sbin/dnsmasq",
        "--no-daemon",
        "--conf-file=/dev/null",
        "--port=0",
        "--user=root",
        "--interface=" + bridge(Lan::Cafe),
        "--bind-interfaces",
        "--dhcp-authoritative",
        "--dhcp-range=" + address + "," + address + "," + maskOf(lease.prefixLength) + ",1h",
        "--dhcp-leasefile=" + logs.file("dhcp-leases"),
        "--pid-file=" + logs.file("dnsmasq.pid"),
        "--log-dhcp"};
    if (!lease.classlessRoutes.empty()) {
        std::string routes = "--dhcp-option=121,0.0.0.0/0," + gateway(Lan::Cafe);
        for (const std::string& route : lease.classlessRoutes) {
            routes += "," + route + "," + gateway(Lan::Cafe);
        }
        argv.push_back(routes);
    }
    // ++leasesServed numbers the server logs dnsmasq-1.log, dnsmasq-2.log and so on; askForLease
    // reuses the number for the client's log. The server runs in the café router.
    dhcpServer.start(argv, logs.file("dnsmasq-" + std::to_string(++leasesServed) + ".log"),
                     routers.at(Lan::Cafe).ns.get());
    // The range line shows the server is ready before a client asks.
    ASSERT_TRUE(dhcpServer.waitForOutput("DHCP, IP range", 10000)) << dhcpServer.output();
}

void LaptopNetwork::askForLease() {
    const std::string bound = logs.file("bound");
    // Counted before the client starts, so the wait below needs a line this lease added.
    const std::size_t before = linesOf(bound);
    // -d keeps dhclient in the foreground under ChildProcess; its script, config, lease and pid
    // files live in logs beside the script's own records.
    dhcpClient.start({"/usr/sbin/dhclient", "-d", "-v", "-sf", logs.file("dhcp-script"), "-cf",
                      logs.file("dhclient.conf"), "-lf", logs.file("dhclient.leases"), "-pf",
                      logs.file("dhclient.pid"), wifiLink},
                     logs.file("dhclient-" + std::to_string(leasesServed) + ".log"), &laptopNs);
    ASSERT_TRUE(eventually([&] { return linesOf(bound) > before; }, std::chrono::seconds(30)))
        << dhcpClient.output() << dhcpServer.output();
    // The twin's routes are the reference for the laptop's, so its error file must stay empty.
    ASSERT_EQ("", readFile(logs.file("twin-errors"))) << "the twin refused steps of the lease";
}

void LaptopNetwork::makeCafeHostile() {
    const std::string& lanBridge = bridge(Lan::Cafe);
    // proxy_arp and proxy_ndp on the bridge make the router answer for addresses it routes
    // elsewhere; the printer's addresses sit on the bridge itself, the IPv6 one nodad so it serves
    // at once.
    router(Lan::Cafe).execOrFail(
        "sysctl -qw net.ipv4.conf." + lanBridge + ".proxy_arp=1 && sysctl -qw " + "net.ipv6.conf." +
        lanBridge + ".proxy_ndp=1 && ip addr add " + printerAddress() + "/24 dev " + lanBridge +
        " && ip -6 addr add " + printerIPv6Address() + "/64 dev " + lanBridge + " nodad");
}

void LaptopNetwork::answerNeighbourDiscoveryFor(const std::string& address) {
    // proxy_ndp answers only for addresses entered as proxy neighbours, one per call.
    router(Lan::Cafe).execOrFail("ip -6 neigh add proxy " + address + " dev " + bridge(Lan::Cafe));
}

void LaptopNetwork::advertiseCafeRoutes(const std::string& onLinkPrefix,
                                        const std::vector<std::string>& routes) {
    // Route information of any length up to /128 is taken; the twin gets the sysctls too, but its
    // links reach no router, so no advertisement arrives there.
    const std::string sysctl = "sysctl -qw net.ipv6.conf." + wifiLink + ".accept_ra=2 && " +
                               "sysctl -qw net.ipv6.conf." + wifiLink +
                               ".accept_ra_rt_info_max_plen=128";
    laptopNs.execOrFail(sysctl);
    twinNs.execOrFail(sysctl);
    // Advertisements every 3 to 4 seconds; the prefix is on-link but not autonomous, so no address
    // comes from it.
    std::string config = "interface " + bridge(Lan::Cafe) +
                         " {\n  AdvSendAdvert on;\n  MinRtrAdvInterval 3;\n"
                         "  MaxRtrAdvInterval 4;\n  prefix " +
                         onLinkPrefix + " { AdvOnLink on; AdvAutonomous off; };\n";
    for (const std::string& route : routes) {
        config += "  route " + route + " { };\n";
    }
    writeFile(logs.file("radvd.conf"), config + "};\n");
    advertiser.start({"/usr/sbin/radvd", "-n", "-C", logs.file("radvd.conf"), "-p",
                      logs.file("radvd.pid"), "-m", "stderr"},
                     logs.file("radvd.log"), routers.at(Lan::Cafe).ns.get());
    std::vector<std::string> expected = routes;
    expected.push_back(onLinkPrefix);
    ASSERT_TRUE(eventually(
        [&] {
            const std::string table = laptopNs.execOrFail("ip -6 route show dev " + wifiLink);
            for (const std::string& route : expected) {
                // The trailing space matches a whole prefix, as the table prints one after it:
                // "fd62::/6" does not match "fd62::/64".
                if (table.find(route + " ") == std::string::npos) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(20)))
        << laptopNs.execOrFail("ip -6 route show dev " + wifiLink) << advertiser.output();
}

std::string LaptopNetwork::routesOf(const NetNamespace& ns) const {
    std::string routes;
    // IPv6 link-local, multicast and ff00:: lines are filtered out; || true keeps grep's status 1,
    // when nothing is left, from failing execOrFail.
    for (const std::string& link : {wiredLink, wifiLink}) {
        routes += "on " + link + ":\n" +
                  ns.execOrFail("ip -4 route show table main dev " + link +
                                "; ip -6 route show table main dev " + link +
                                " | grep -v -e '^fe80::' -e '^multicast' -e '^ff00::' || true");
    }
    // Defaults are listed apart from the per-link tables, IPv4 then IPv6.
    return routes + "defaults:\n" +
           ns.execOrFail(
               "ip -4 route show table main default; ip -6 route show table main "
               "default");
}

void LaptopNetwork::startOfficeServer(const std::string& openVpn, const std::string& configFile) {
    // Runs in the office router, whose bridge holds the gateway address the VPN client reaches;
    // waits for OpenVPN's ready line.
    officeServer.start({openVpn, "--config", configFile}, logs.file("office-server.log"),
                       routers.at(Lan::Office).ns.get());
    ASSERT_TRUE(officeServer.waitForOutput("Initialization Sequence Completed", 15000))
        << officeServer.output();
}

}  // namespace testsupport
