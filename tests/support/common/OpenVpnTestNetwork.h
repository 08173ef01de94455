#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "NetNamespace.h"
#include "Shell.h"

namespace testsupport {

// The OpenVPN every test and benchmark runs: Debian's 2.6.
inline constexpr const char* kOpenVpn = "/usr/sbin/openvpn";

// True when kOpenVpn may be run here.
bool haveOpenVpn();
// Debian's obfs4 transport, run as the server in front of an Obfs4 network's OpenVPN and by the
// tests' stand-in for the daemon's obfs4 client proxy.
inline constexpr const char* kObfs4Proxy = "/usr/bin/obfs4proxy";
bool haveObfs4Proxy();

// A throw-away OpenVPN 2.6 network: a server namespace and a client namespace joined by a veth
// pair, a CA and server certificate made with openssl (EC keys), and an OpenVPN server (UDP)
// that accepts the users added to it by user name and password (no client certificate), or,
// with Login::ClientCertificate, clients holding the certificate the network issues.
// It pushes two DNS servers (unless told not to) and one IPv4 route (none into an IPv6-only
// tunnel), with `keepalive 1 3` and `verb 3`.
// Nothing leaves the two namespaces. With Transport::Obfs4 the OpenVPN server serves TCP on
// 127.0.0.1 of its namespace only, behind an obfs4proxy server on the link address, so a client
// reaches it only through an obfs4 client proxy. The destructor stops the server and removes the
// namespaces, the link and the files, also when a test failed. Throws std::runtime_error when a
// step of the set-up fails.
class OpenVpnTestNetwork {
public:
    enum class Topology { Net30, Subnet };
    // ClientCertificate: no password is asked, so a client started without anyone on its
    // management interface (as the engine's start command does) connects on its own.
    enum class Login { Password, ClientCertificate };
    // Tcp: the server serves TCP on its link address instead of UDP.
    enum class Transport { Udp, Obfs4, Tcp };
    // The families of the tunnel's addresses: IPv4 only (10.8.0.0/24), IPv4 and IPv6
    // (tunnelIPv6Network() besides), or IPv6 only (`server-ipv6` without `server`: the client
    // gets no IPv4 address in the tunnel, and no IPv4 route is pushed).
    enum class TunnelFamilies { IPv4, DualStack, IPv6Only };

    struct Options {
        Topology topology = Topology::Net30;
        Login login = Login::Password;
        // Further lines for the server configuration, for example more push options.
        std::string extraServerLines;
        Transport transport = Transport::Udp;
        // A default route in the client namespace through the server's link address, as a
        // host's own (protocol "boot"), so that a kill switch has one to take away.
        bool clientDefaultRoute = false;
        TunnelFamilies tunnelFamilies = TunnelFamilies::IPv4;
        // IPv6 on the link between the namespaces too (serverLinkIPv6Address() and
        // clientLinkIPv6Address()), with an IPv6 default route in the client namespace through
        // the server's end, as a host's own (protocol "boot", metric 512: before the routes
        // OpenVPN adds, of metric 1024).
        bool clientIPv6DefaultRoute = false;
        // Whether the server pushes its two DNS servers.
        bool pushDns = true;
        // The common name of the server's certificate (at most 64 characters), which OpenVPN
        // clients print in their output.
        std::string serverCommonName = "quillon-test-server";
    };

    explicit OpenVpnTestNetwork(Topology topology = Topology::Net30);
    explicit OpenVpnTestNetwork(const Options& options);
    ~OpenVpnTestNetwork();
    OpenVpnTestNetwork(const OpenVpnTestNetwork&) = delete;
    OpenVpnTestNetwork& operator=(const OpenVpnTestNetwork&) = delete;

    // Another accepted user (Login::Password); takes effect at once, also for a running server.
    void addUser(const std::string& name, const std::string& password);
    // Refuses the user from its next login on (Login::Password), also for a running server.
    void removeUser(const std::string& name);
    // Starts the server (and with Transport::Obfs4 the obfs4proxy server in front of it) in
    // its namespace and waits until it serves.
    void startServer();
    void stopServer();
    // SIGSTOP / SIGCONT: the server stops answering and later resumes.
    void pauseServer() const;
    void resumeServer() const;
    std::string serverLog() const { return server.output() + obfs4Server.output(); }

    const NetNamespace& serverNamespace() const { return serverNs; }
    const NetNamespace& clientNamespace() const { return clientNs; }
    // The server's address on the link between the namespaces, and its OpenVPN port (UDP, or
    // with Transport::Obfs4 TCP on 127.0.0.1).
    std::string serverAddress() const { return "10.201.0.1"; }
    // The client's end of that link: its interface name (unique per run).
    const std::string& clientLinkName() const { return clientLink; }
    int serverPort() const { return 1194; }
    // Transport::Obfs4: the obfs4 server's port on serverAddress() and, once the server has
    // started, its certificate (the cert= value of its bridge line); the local address on which
    // the client's obfs4 proxy listens, the remote of clientConfig().
    int obfs4Port() const { return 8443; }
    std::string obfs4Cert() const { return cert; }
    std::string obfs4ClientAddress() const { return "127.0.0.1"; }
    int obfs4ClientPort() const { return 1443; }
    std::string caFile() const { return dir.file("ca.crt"); }
    // The client's certificate and key; they exist with Login::ClientCertificate only.
    std::string clientCertFile() const { return dir.file("client.crt"); }
    std::string clientKeyFile() const { return dir.file("client.key"); }
    // The client configuration, for the engine or an OpenVPN client: `client`, the server as
    // remote (Transport::Obfs4: the local obfs4 client proxy, over TCP), `auth-user-pass`
    // (credentials come through the management interface) or, with Login::ClientCertificate, the
    // client's `<cert>` and `<key>`, `verb 3`, the `<ca>`, then `extraLines`; the files are inline
    // blocks, since the daemon starts no configuration that names a file. With `withCa` false the
    // config holds no CA: the caller passes caFile() itself.
    std::string clientConfig(const std::string& extraLines = "", bool withCa = true) const;

    // The user every network accepts.
    std::string userName() const { return "tester"; }
    std::string password() const { return "s3cret-pw"; }

    // The tunnel address the first client gets (net30: 10.8.0.6, subnet: 10.8.0.2; with an
    // IPv6-only tunnel its IPv6 address).
    std::string firstClientAddress() const;
    // The tunnel's IPv6 network (TunnelFamilies::DualStack and IPv6Only), and the address in it
    // that the first client gets.
    std::string tunnelIPv6Network() const { return "fd8e:8::/64"; }
    std::string firstClientIPv6Address() const { return "fd8e:8::1000"; }
    // The IPv6 addresses of the link's two ends (Options::clientIPv6DefaultRoute), /64.
    std::string serverLinkIPv6Address() const { return "fd5c::1"; }
    std::string clientLinkIPv6Address() const { return "fd5c::2"; }
    std::vector<std::string> pushedDnsServers() const { return {"10.8.0.53", "10.8.0.54"}; }
    // The pushed route as destination and mask.
    std::pair<std::string, std::string> pushedRoute() const {
        return {"192.168.77.0", "255.255.255.0"};
    }

    // Files of this network (certificates, configurations, logs) live here.
    const TempDir& workDir() const { return dir; }

private:
    void makeCertificates();
    void issueCertificate(const std::string& name, const std::string& usage,
                          const std::string& commonName);
    void writeServerFiles();
    void startObfs4Server();

    Options options;
    std::string clientLink;
    TempDir dir;
    NetNamespace serverNs;
    NetNamespace clientNs;
    std::vector<std::pair<std::string, std::string>> users;
    ChildProcess server;
    ChildProcess obfs4Server;
    std::string cert;
};

// An OpenVPN client started in the network's client namespace with management options like the
// engine's, but with no management password and its options before the configuration: the
// management interface on 127.0.0.1 of that namespace, passwords queried through it,
// `--auth-retry interact`. The destructor stops it. Tests and benchmarks launch every OpenVPN
// client of their own through it.
class OpenVpnTestClient {
public:
    OpenVpnTestClient(const OpenVpnTestNetwork& network, const std::string& configText,
                      int managementPort = 7505);
    ~OpenVpnTestClient() = default;

    // Starts the client and waits until its management interface listens. Throws when it
    // does not within 10 s.
    void start();
    // Starts the client and returns at once (to time its start from the outside).
    void launch();
    void stop() { process.stop(); }
    pid_t pid() const { return process.pid(); }
    std::string log() const { return process.output(); }
    int managementPort() const { return port; }

private:
    const OpenVpnTestNetwork& network;
    std::string configPath;
    std::string logPath;
    int port;
    ChildProcess process;
};

}  // namespace testsupport

// Skips the current test when OpenVPN is not installed.
#define REQUIRE_OPENVPN()                                                   \
    do {                                                                    \
        if (!::testsupport::haveOpenVpn()) {                                \
            GTEST_SKIP() << ::testsupport::kOpenVpn << " is not installed"; \
        }                                                                   \
    } while (0)

// Skips the current test when obfs4proxy is not installed (scripts/setup.sh installs it).
#define REQUIRE_OBFS4PROXY()                                                   \
    do {                                                                       \
        if (!::testsupport::haveObfs4Proxy()) {                                \
            GTEST_SKIP() << ::testsupport::kObfs4Proxy << " is not installed"; \
        }                                                                      \
    } while (0)
