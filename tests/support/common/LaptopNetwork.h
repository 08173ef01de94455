#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NetNamespace.h"
#include "Shell.h"

namespace testsupport {

// A laptop that moves between networks, around a test network's two namespaces: the server's
// stands for the internet, the client's for the laptop. Three routers, each a namespace of its
// own joined to the internet by an uplink and holding its LAN on a bridge (its switch): the
// office (10.61.1.0/24, gateway .1), the café (10.62.1.0/24, gateway .1; IPv6 fd62::/64, gateway
// fd62::1) and home (the office's subnet again, gateway .254). The laptop has a wired link
// (plugged into the office's switch at first, into home's later) and a Wi-Fi link (the café's),
// both without carrier until a step plugs them in. Routers forward in both families without
// NAT; the internet routes each LAN back through the router that serves it now.
//
// Every step is made twice: on the laptop and on its twin, a namespace with links of the same
// names (their far ends inside the twin) that goes through the same network changes without the
// daemon, so that the laptop's routes can be compared with a host's that nobody else touched.
// The destructor removes the routers, the twin and the links, also when a test failed. Steps
// fail the current test when a command fails (unless they answer its status).
//
// The café can turn hostile: a real DHCP server (dnsmasq) on its LAN hands out a lease of its
// choosing (classless static routes, a wide subnet mask) to a real DHCP client on the laptop
// (dhclient, with a script of the fixture's that installs the lease as dhclient's own script or
// as NetworkManager does, on the laptop and the same on the twin), and its router advertises
// IPv6 routes (radvd). Links never run duplicate address detection, so nothing the kernel adds
// on its own changes the routes after a step.
class LaptopNetwork {
public:
    enum class Lan { Office, Cafe, Home };

    LaptopNetwork(const NetNamespace& internet, const NetNamespace& laptop);
    ~LaptopNetwork();
    LaptopNetwork(const LaptopNetwork&) = delete;
    LaptopNetwork& operator=(const LaptopNetwork&) = delete;

    // The laptop's two links (the twin's have the same names).
    const std::string& wired() const { return wiredLink; }
    const std::string& wifi() const { return wifiLink; }
    const NetNamespace& twin() const { return twinNs; }
    const NetNamespace& router(Lan lan) const { return *routers.at(lan).ns; }
    // The router's LAN bridge, on which its LAN addresses live.
    const std::string& bridge(Lan lan) const { return routers.at(lan).bridge; }
    // The router's LAN gateway address, and the laptop's address on that LAN.
    static std::string gateway(Lan lan);
    static std::string laptopAddress(Lan lan);
    static std::string laptopIPv6Address() { return "fd62::10"; }

    // Plugs the wired link into the switch of `lan` (Office or Home): carrier, then a DHCP
    // client's step (the address, then a default of metric 100, "proto dhcp", with its source).
    // Returns the status of the default's `ip route add` on the laptop and its output in
    // `output`; the twin's must succeed.
    int plugWired(Lan lan, std::string* output = nullptr);
    // Carrier down (the switch's port goes down), and, as a network manager does, the link's
    // addresses and routes go.
    void unplugWired();
    // Joins the café's Wi-Fi: carrier, the IPv4 address and a DHCP-style default of metric 600,
    // and the IPv6 address (no default: the café's routers advertise theirs). Returns the status
    // of the default's `ip route add` on the laptop.
    int wifiUp(std::string* output = nullptr);
    void wifiDown();
    // The laptop takes router advertisements on its Wi-Fi (the twin too).
    void acceptRouterAdvertisements();

    // What the café's DHCP server hands out: the address laptopAddress(Cafe) with a subnet mask
    // of `prefixLength` bits, and classless static routes ("1.0.0.0/8"), each through the café's
    // router. A lease with classless routes names its default among them (0.0.0.0/0 first), as
    // a client that receives them ignores the router option; one without has the router option.
    struct Lease {
        int prefixLength = 24;
        std::vector<std::string> classlessRoutes;
    };
    // How the laptop's DHCP client installs a lease: as dhclient's own script does (the address
    // with its subnet's route, routes of protocol boot at metric 0) or as NetworkManager and
    // systemd-networkd do (protocol dhcp at metric 600 with the address as source, the subnet's
    // route at metric 600 too).
    enum class DhcpClient { Dhclient, NetworkManager };

    // Joins the café's Wi-Fi through a real DHCP exchange: carrier, the café's DHCP server
    // handing out `lease`, the laptop's client taking it; its script installs the lease on the
    // laptop and the same on the twin. The IPv6 address as wifiUp() gives it. Returns once the
    // lease is installed on both; fails the test when the twin refused a step of it.
    void joinCafeByDhcp(DhcpClient client, const Lease& lease);
    // The café's DHCP server hands out `lease` from now on and the laptop's client asks again
    // (its lease's address, as after a restart or a renewal): the previous lease's routes (and
    // its address, when its mask changed) give way to the new lease's, on both hosts.
    void renewLease(const Lease& lease);
    // Steps of the lease's script that the laptop refused (the twin's must all succeed).
    std::string leaseErrors() const;

    // The café turns hostile: its router answers address resolution for every address it
    // routes elsewhere (so that what the laptop believes on its link reaches the router), and a
    // printer answers on the café's LAN at printerAddress() and printerIPv6Address().
    void makeCafeHostile();
    static std::string printerAddress() { return "10.62.1.50"; }
    static std::string printerIPv6Address() { return "fd62::50"; }
    static std::string cafeIPv6Gateway() { return "fd62::1"; }
    // The café's router answers neighbour discovery for the IPv6 `address` too.
    void answerNeighbourDiscoveryFor(const std::string& address);
    // The café's router advertises itself every few seconds as a default router, with the
    // prefix `onLinkPrefix` as on-link (no addresses from it) and route information for
    // `routes`; the laptop takes route information of any length, as NetworkManager sets it.
    // Returns once the laptop has every route. The twin takes none of it.
    void advertiseCafeRoutes(const std::string& onLinkPrefix,
                             const std::vector<std::string>& routes);

    // The laptop's and the twin's routes on the wired and Wi-Fi links, IPv4 and IPv6 main tables
    // (IPv6 link-local and multicast ones left out), for a comparison of the two.
    std::string laptopRoutes() const { return routesOf(laptopNs); }
    std::string twinRoutes() const { return routesOf(twinNs); }

    // Runs an OpenVPN server with the configuration `configFile` in the office router, so that the
    // office's gateway address serves as a VPN server; waits until it serves.
    void startOfficeServer(const std::string& openVpn, const std::string& configFile);
    std::string officeServerLog() const { return officeServer.output(); }

private:
    struct Router {
        std::unique_ptr<NetNamespace> ns;
        std::string bridge;
        std::string uplink;  // its end of the uplink
        int number;          // of its uplink's /30 (10.250.<number>.0/30)
    };

    void makeRouter(Lan lan, int number);
    std::string routesOf(const NetNamespace& ns) const;
    // (Re)starts the café's DHCP server with `lease`.
    void serveLease(const Lease& lease);
    // Starts the laptop's DHCP client and waits for its script to have installed a lease.
    void askForLease();
    // Carrier of a link of the laptop and the twin: its far end up or down.
    void setCarrier(const std::string& port, const std::string& twinPort, Lan lan, bool up);
    // The addresses and routes of `link` go, on the laptop and the twin.
    void deconfigure(const std::string& link);
    // `command` in the twin (which must succeed) and on the laptop (its status answered).
    int onBoth(const std::string& command, std::string* output);

    const NetNamespace& internetNs;
    const NetNamespace& laptopNs;
    NetNamespace twinNs{"tw"};
    std::map<Lan, Router> routers;
    std::string wiredLink;
    std::string wifiLink;
    std::string wiredPort;  // the far ends: in a router's namespace
    std::string wifiPort;
    std::string twinWiredPort;  // and in the twin
    std::string twinWifiPort;
    Lan wiredAt = Lan::Office;
    ChildProcess officeServer;
    TempDir logs{"laptop"};
    ChildProcess dhcpServer;
    ChildProcess dhcpClient;
    ChildProcess advertiser;
    int leasesServed = 0;  // DHCP servers started, for their log files' names
};

}  // namespace testsupport
