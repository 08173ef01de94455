/*
 * Sets up a throw-away OpenVPN network for tests: the constructor joins two namespaces with a veth
 * link, makes an EC CA and certificates with openssl, and writes the server's configuration into
 * the work directory. startServer runs OpenVPN from those files in the server namespace and, for
 * Transport::Obfs4, an obfs4proxy server in front of it. The users list is state that addUser and
 * removeUser share: each change rewrites the users file, and the verify script reads that file on
 * every login, so a running server sees the change. OpenVpnTestClient writes its configuration
 * into the same directory and runs OpenVPN in the client namespace.
 */
#include "OpenVpnTestNetwork.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Set-up steps go through here so that a failing shell command throws, and the message carries
// both the command and its captured output.
void mustRun(const std::string& command) {
    std::string output;
    if (run(command, &output) != 0) {
        throw std::runtime_error("test network: " + command + "\n" + output);
    }
}

// The script the server runs for every login: the file names the user and the password on
// two lines; the users file holds accepted pairs the same way.
const char* const kVerifyScript =
    "#!/bin/sh\n"
    "{ IFS= read -r user; IFS= read -r pass; } < \"$1\"\n"
    "while IFS= read -r known && IFS= read -r secret; do\n"
    "  [ \"$user\" = \"$known\" ] && [ \"$pass\" = \"$secret\" ] && exit 0\n"
    "done < \"$(dirname \"$0\")/users\"\n"
    "exit 1\n";

// The file at `path` as the inline block `tag` of a configuration.
std::string inlineBlock(const std::string& tag, const std::string& path) {
    std::string content = readFile(path);
    // Puts the closing tag on its own line, so a file "abc" gives "<ca>\nabc\n</ca>\n". An empty
    // file gives "<ca>\n</ca>\n".
    if (!content.empty() && content.back() != '\n') {
        content += '\n';
    }
    return "<" + tag + ">\n" + content + "</" + tag + ">\n";
}

}  // namespace

bool haveOpenVpn() { return ::access(kOpenVpn, X_OK) == 0; }

bool haveObfs4Proxy() { return ::access(kObfs4Proxy, X_OK) == 0; }

namespace {

// Default options except the topology, so the topology-only constructor can delegate to the
// Options one.
OpenVpnTestNetwork::Options withTopology(OpenVpnTestNetwork::Topology topology) {
    OpenVpnTestNetwork::Options options;
    options.topology = topology;
    return options;
}

}  // namespace

OpenVpnTestNetwork::OpenVpnTestNetwork(Topology topology)
    : OpenVpnTestNetwork(withTopology(topology)) {}

OpenVpnTestNetwork::OpenVpnTestNetwork(const Options& options)
    : options(options),
      clientLink(uniqueName("ovlc")),
      dir("ovpnnet"),
      serverNs("ovs"),
      clientNs("ovc") {
    const std::string serverLink = uniqueName("ovls");
    makeVethPair(serverLink, &serverNs, clientLink, &clientNs);
    serverNs.execOrThrow("ip addr add " + serverAddress() + "/30 dev " + serverLink +
                         " && ip link set " + serverLink + " up");
    clientNs.execOrThrow("ip addr add 10.201.0.2/30 dev " + clientLink + " && ip link set " +
                         clientLink + " up");
    if (options.clientDefaultRoute) {
        clientNs.execOrThrow("ip route add default via " + serverAddress() + " dev " + clientLink);
    }
    if (options.clientIPv6DefaultRoute) {
        // No duplicate address detection: the addresses serve at once.
        serverNs.execOrThrow("ip -6 addr add " + serverLinkIPv6Address() + "/64 dev " + serverLink +
                             " nodad");
        clientNs.execOrThrow("ip -6 addr add " + clientLinkIPv6Address() + "/64 dev " + clientLink +
                             " nodad && ip -6 route add default via " + serverLinkIPv6Address() +
                             " dev " + clientLink + " proto boot metric 512");
    }
    makeCertificates();
    // The default user is always the first entry, so every network accepts userName() and
    // password().
    users.emplace_back(userName(), password());
    writeServerFiles();
}

OpenVpnTestNetwork::~OpenVpnTestNetwork() { stopServer(); }

void OpenVpnTestNetwork::makeCertificates() {
    // The CA is a prime256v1 key with a self-signed certificate valid for 2 days; both are written
    // into the quoted work directory.
    const std::string d = shellQuote(dir.path());
    mustRun("cd " + d +
            " && openssl ecparam -name prime256v1 -genkey -noout -out ca.key"
            " && openssl req -x509 -new -key ca.key -subj /CN=quillon-test-ca -days 2 -out ca.crt");
    issueCertificate("server", "serverAuth", options.serverCommonName);
    // The client certificate is issued only for this login, which is why clientCertFile() exists
    // only then.
    if (options.login == Login::ClientCertificate) {
        issueCertificate("client", "clientAuth", "quillon-test-client");
    }
}

// <name>.key and <name>.crt, signed by the CA, for the given extended key usage, with the common
// name `commonName` taken as it is (openssl's separators in it escaped).
void OpenVpnTestNetwork::issueCertificate(const std::string& name, const std::string& usage,
                                          const std::string& commonName) {
    std::string subject = "/CN=";
    // A backslash before openssl's separators keeps them in the name: "a/b" becomes "/CN=a\/b"
    // rather than starting a new field.
    for (char c : commonName) {
        if (c == '/' || c == '+' || c == '\\') {
            subject += '\\';
        }
        subject += c;
    }
    std::ostringstream command;
    command << "cd " << shellQuote(dir.path())
            << " && openssl ecparam -name prime256v1 -genkey -noout -out " << name << ".key"
            << " && openssl req -new -key " << name << ".key -subj " << shellQuote(subject)
            << " -out " << name << ".csr"
            << " && printf 'extendedKeyUsage=" << usage
            << "\\nkeyUsage=digitalSignature,keyAgreement\\n' > " << name << ".ext"
            << " && openssl x509 -req -in " << name << ".csr -CA ca.crt -CAkey ca.key"
            << " -CAcreateserial -days 2 -extfile " << name << ".ext -out " << name << ".crt";
    mustRun(command.str());
}

// Rewrites server.conf, and for password login verify.sh and users, from scratch on each call,
// using the current options and users.
void OpenVpnTestNetwork::writeServerFiles() {
    const bool obfs4 = options.transport == Transport::Obfs4;
    const bool ipv4Tunnel = options.tunnelFamilies != TunnelFamilies::IPv6Only;
    std::ostringstream conf;
    // True for IPv4 and DualStack; `server-ipv6` below is written for DualStack and IPv6Only.
    if (ipv4Tunnel) {
        conf << "server 10.8.0.0 255.255.255.0\n";
    }
    if (options.tunnelFamilies != TunnelFamilies::IPv4) {
        conf << "server-ipv6 " << tunnelIPv6Network() << "\n";
    }
    conf << "topology " << (options.topology == Topology::Net30 ? "net30" : "subnet") << "\n"
         << "dev tun\n"
         << "proto " << (options.transport == Transport::Udp ? "udp" : "tcp-server") << "\n"
         << "local " << (obfs4 ? "127.0.0.1" : serverAddress()) << "\n"
         << "port " << serverPort() << "\n"
         << "ca " << dir.file("ca.crt") << "\n"
         << "cert " << dir.file("server.crt") << "\n"
         << "key " << dir.file("server.key") << "\n"
         << "dh none\n";
    // No client certificate is asked for, and the user name stands in for the common name.
    // script-security 2 lets OpenVPN run verify.sh, and via-file hands the credentials over in a
    // file in tmp-dir, which the script gets as $1.
    if (options.login == Login::Password) {
        writeFile(dir.file("verify.sh"), kVerifyScript, 0755);
        std::string usersText;
        for (const auto& user : users) {
            usersText += user.first + "\n" + user.second + "\n";
        }
        writeFile(dir.file("users"), usersText, 0600);
        conf << "verify-client-cert none\n"
             << "username-as-common-name\n"
             << "script-security 2\n"
             << "auth-user-pass-verify " << dir.file("verify.sh") << " via-file\n"
             << "tmp-dir " << dir.path() << "\n";
    }
    if (options.pushDns) {
        for (const std::string& dns : pushedDnsServers()) {
            conf << "push \"dhcp-option DNS " << dns << "\"\n";
        }
    }
    // An IPv6-only tunnel gets no IPv4 route.
    if (ipv4Tunnel) {
        conf << "push \"route " << pushedRoute().first << " " << pushedRoute().second << "\"\n";
    }
    // extraServerLines is appended as it is, after every other line, so it must bring its own line
    // ends.
    conf << "keepalive 1 3\n"
         << "verb 3\n"
         << options.extraServerLines;
    writeFile(dir.file("server.conf"), conf.str());
}

void OpenVpnTestNetwork::addUser(const std::string& name, const std::string& password) {
    // Duplicates are kept; the verify script accepts a login if any pair matches.
    users.emplace_back(name, password);
    writeServerFiles();
}

void OpenVpnTestNetwork::removeUser(const std::string& name) {
    // Removes every entry with that name; an unknown name leaves the list unchanged, but the files
    // are still rewritten.
    users.erase(std::remove_if(users.begin(), users.end(),
                               [&](const auto& user) { return user.first == name; }),
                users.end());
    writeServerFiles();
}

void OpenVpnTestNetwork::startServer() {
    server.start({kOpenVpn, "--config", dir.file("server.conf")}, dir.file("server.log"),
                 &serverNs);
    // Waits up to 15 s for OpenVPN's ready line. Obfs4 starts only after this, so its forwarding
    // target already listens.
    if (!server.waitForOutput("Initialization Sequence Completed", 15000)) {
        throw std::runtime_error("the OpenVPN test server did not start:\n" + server.output());
    }
    if (options.transport == Transport::Obfs4) {
        startObfs4Server();
    }
}

// obfs4proxy as a managed pluggable-transport server: obfs4 on the link address, forwarding to
// the OpenVPN server's TCP port; it writes its certificate into its bridge line file.
void OpenVpnTestNetwork::startObfs4Server() {
    const std::string state = dir.file("obfs4-server");
    ::mkdir(state.c_str(), 0700);
    // The managed-transport settings go in as environment through env. The server listens on the
    // link address at obfs4Port() and forwards to OpenVPN's TCP port on loopback.
    obfs4Server.start(
        {"/usr/bin/env", "TOR_PT_MANAGED_TRANSPORT_VER=1", "TOR_PT_SERVER_TRANSPORTS=obfs4",
         "TOR_PT_SERVER_BINDADDR=obfs4-" + serverAddress() + ":" + std::to_string(obfs4Port()),
         "TOR_PT_ORPORT=127.0.0.1:" + std::to_string(serverPort()), "TOR_PT_EXTENDED_SERVER_PORT=",
         "TOR_PT_STATE_LOCATION=" + state, kObfs4Proxy, "-enableLogging", "-logLevel", "DEBUG"},
        dir.file("obfs4-server.log"), &serverNs);
    // "SMETHODS DONE" is the managed-transport line that ends the report of its listeners.
    if (!obfs4Server.waitForOutput("SMETHODS DONE", 10000)) {
        throw std::runtime_error("the obfs4 test server did not start:\n" + obfs4Server.output());
    }
    const std::string bridgeLine = readFile(state + "/obfs4_bridgeline.txt");
    // The value runs from after " cert=" (6 characters) to the next space: "... cert=ABC
    // iat-mode=0" gives "ABC". A cert with no space after it makes end npos, and that throws too.
    const auto begin = bridgeLine.find(" cert=");
    const auto end = bridgeLine.find(' ', begin + 1);
    if (begin == std::string::npos || end == std::string::npos) {
        throw std::runtime_error("no certificate in the obfs4 bridge line:\n" + bridgeLine);
    }
    cert = bridgeLine.substr(begin + 6, end - begin - 6);
}

void OpenVpnTestNetwork::stopServer() {
    // The obfs4 forwarder stops before the OpenVPN server it forwards to.
    obfs4Server.stop();
    server.stop();
}

void OpenVpnTestNetwork::pauseServer() const { server.signal(SIGSTOP); }

void OpenVpnTestNetwork::resumeServer() const { server.signal(SIGCONT); }

std::string OpenVpnTestNetwork::clientConfig(const std::string& extraLines, bool withCa) const {
    const bool obfs4 = options.transport == Transport::Obfs4;
    std::string config =
        "client\n"
        "dev tun\n"
        "proto " +
        std::string(options.transport == Transport::Udp ? "udp" : "tcp-client") + "\nremote " +
        (obfs4 ? obfs4ClientAddress() + " " + std::to_string(obfs4ClientPort())
               : serverAddress() + " " + std::to_string(serverPort())) +
        "\n"
        "nobind\n"
        "remote-cert-tls server\n" +
        (options.login == Login::Password
             ? std::string("auth-user-pass\n")
             : inlineBlock("cert", clientCertFile()) + inlineBlock("key", clientKeyFile())) +
        "verb 3\n";
    // The CA block goes after `verb 3`, and extraLines always comes last.
    if (withCa) {
        config += inlineBlock("ca", caFile());
    }
    return config + extraLines;
}

std::string OpenVpnTestNetwork::firstClientAddress() const {
    if (options.tunnelFamilies == TunnelFamilies::IPv6Only) {
        return firstClientIPv6Address();
    }
    return options.topology == Topology::Net30 ? "10.8.0.6" : "10.8.0.2";
}

OpenVpnTestClient::OpenVpnTestClient(const OpenVpnTestNetwork& network,
                                     const std::string& configText, int managementPort)
    : network(network), port(managementPort) {
    // A unique name lets several clients share the network's work directory without clashing over
    // their files.
    const std::string name = uniqueName("client");
    configPath = network.workDir().file(name + ".conf");
    logPath = network.workDir().file(name + ".log");
    writeFile(configPath, configText);
}

void OpenVpnTestClient::start() {
    launch();
    // Waits up to 10 s for the management interface to listen.
    if (!process.waitForOutput("MANAGEMENT: TCP Socket listening", 10000)) {
        throw std::runtime_error("the OpenVPN test client did not start:\n" + process.output());
    }
}

void OpenVpnTestClient::launch() {
    process.start(
        {kOpenVpn, "--management", "127.0.0.1", std::to_string(port),
         "--management-query-passwords", "--script-security", "3", "--connect-retry-max", "3",
         "--connect-timeout", "5", "--config", configPath, "--auth-retry", "interact"},
        logPath, &network.clientNamespace());
}

}  // namespace testsupport
