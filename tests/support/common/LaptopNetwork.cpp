#include "LaptopNetwork.h"

#include <gtest/gtest.h>

#include <sstream>

namespace testsupport {

namespace {

std::string subnetOf(LaptopNetwork::Lan lan) {
    return lan == LaptopNetwork::Lan::Cafe ? "10.62.1" : "10.61.1";
}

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
    makeVethPair(wifiLink, &laptopNs, wifiPort, routers.at(Lan::Cafe).ns.get());
    makeVethPair(wiredLink, &twinNs, twinWiredPort, &twinNs);
    makeVethPair(wifiLink, &twinNs, twinWifiPort, &twinNs);
    for (const std::string& port : {wiredPort, wifiPort}) {
        const Lan lan = port == wiredPort ? Lan::Office : Lan::Cafe;
        router(lan).execOrFail("ip link set " + port + " master " + bridge(lan));
    }
    // No duplicate address detection anywhere: addresses serve at once, in both hosts alike.
    const std::string links = "for l in " + wiredLink + " " + wifiLink +
                              "; do sysctl -qw net.ipv6.conf.$l.accept_dad=0 && "
                              "sysctl -qw net.ipv6.conf.$l.accept_ra=0 && ip link set $l up; done";
    laptopNs.execOrFail(links);
    twinNs.execOrFail(links);
}

LaptopNetwork::~LaptopNetwork() {
    officeServer.stop();
    // The links go with the namespaces; the internet's routes to the LANs go with their uplinks.
    routers.clear();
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
    makeVethPair(router.uplink, router.ns.get(), internetEnd, &internetNs);
    internetNs.execOrFail("sysctl -qw net.ipv6.conf." + internetEnd +
                          ".accept_dad=0 && ip addr add 10.250." + n + ".1/30 dev " + internetEnd +
                          " && ip -6 addr add fd50:" + n + "::1/64 dev " + internetEnd +
                          " && ip link set " + internetEnd + " up");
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
    if (lan == Lan::Cafe) {
        setUp << " && ip -6 addr add fd62::1/64 dev " << router.bridge;
    }
    setUp << " && ip link set " << router.bridge << " up";
    router.ns->execOrFail(setUp.str());
    routers.emplace(lan, std::move(router));
}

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
    const std::string state = up ? " up" : " down";
    router(lan).execOrFail("ip link set " + port + state);
    twinNs.execOrFail("ip link set " + twinPort + state);
}

void LaptopNetwork::deconfigure(const std::string& link) {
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
    setCarrier(wiredPort, twinWiredPort, lan, true);
    const std::string address = laptopAddress(lan);
    return onBoth("ip addr add " + address + "/24 dev " + wiredLink +
                      " && ip route add default via " + gateway(lan) + " dev " + wiredLink +
                      " proto dhcp src " + address + " metric 100",
                  output);
}

void LaptopNetwork::unplugWired() {
    setCarrier(wiredPort, twinWiredPort, wiredAt, false);
    deconfigure(wiredLink);
}

int LaptopNetwork::wifiUp(std::string* output) {
    setCarrier(wifiPort, twinWifiPort, Lan::Cafe, true);
    const std::string address = laptopAddress(Lan::Cafe);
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
    const std::string command = "sysctl -qw net.ipv6.conf." + wifiLink + ".accept_ra=2";
    laptopNs.execOrFail(command);
    twinNs.execOrFail(command);
}

std::string LaptopNetwork::routesOf(const NetNamespace& ns) const {
    std::string routes;
    for (const std::string& link : {wiredLink, wifiLink}) {
        routes += "on " + link + ":\n" +
                  ns.execOrFail("ip -4 route show table main dev " + link +
                                "; ip -6 route show table main dev " + link +
                                " | grep -v -e '^fe80::' -e '^multicast' -e '^ff00::' || true");
    }
    return routes + "defaults:\n" +
           ns.execOrFail(
               "ip -4 route show table main default; ip -6 route show table main "
               "default");
}

void LaptopNetwork::startOfficeServer(const std::string& openVpn, const std::string& configFile) {
    officeServer.start({openVpn, "--config", configFile}, logs.file("office-server.log"),
                       routers.at(Lan::Office).ns.get());
    ASSERT_TRUE(officeServer.waitForOutput("Initialization Sequence Completed", 15000))
        << officeServer.output();
}

}  // namespace testsupport
