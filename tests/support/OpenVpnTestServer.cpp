/*
 * Starts an OpenVPN server for tests in its own network namespace, joined by a veth pair to a
 * second namespace meant for clients. The constructor sets up both ends of the link, launches the
 * daemon with the test certificates and any extra options, and polls its log until it reports
 * readiness, throwing if either step fails. The destructor resets the namespaces, client first.
 * clientConfig gives matching client text with the certificate material inline.
 */
#include "OpenVpnTestServer.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace testsupport {

const char* const OpenVpnTestServer::address = "10.200.0.1";

OpenVpnTestServer::OpenVpnTestServer(const TempDir& dir, const TestCertificates& pki,
                                     const std::string& serverOptions)
    : pki(pki),
      server(new NetNamespace("ovs")),
      client(new NetNamespace("ovc")),
      logFile(dir.file("openvpn-server.log")) {
    const std::string serverSide = uniqueName("vs");
    const std::string clientSide = uniqueName("vc");
    makeVethPair(serverSide, server.get(), clientSide, client.get());
    server->execOrFail("ip addr add " + std::string(address) + "/24 dev " + serverSide +
                       " && ip link set " + serverSide + " up");
    client->execOrFail("ip addr add 10.200.0.2/24 dev " + clientSide + " && ip link set " +
                       clientSide + " up");

    const std::string command =
        "openvpn --daemon --log " + shellQuote(logFile) + " --dev tun --proto udp --port " +
        std::to_string(port) + " --server 10.8.0.0 255.255.255.0 --topology subnet --ca " +
        shellQuote(pki.caFile) + " --cert " + shellQuote(pki.serverCertFile) + " --key " +
        shellQuote(pki.serverKeyFile) + " --dh none --verb 3 " + serverOptions;
    std::string output;
    // A nonzero exit from the launch command fails at once, with its output in the error.
    if (server->exec(command, &output) != 0) {
        throw std::runtime_error("the OpenVPN test server did not start: " + output);
    }
    // Up to 100 checks 100 ms apart, about 10 s, for the line the daemon logs when ready; if it
    // never appears, the log text goes into the error.
    for (int i = 0; i < 100; ++i) {
        if (readFile(logFile).find("Initialization Sequence Completed") != std::string::npos) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the OpenVPN test server is not ready: " + readFile(logFile));
}

// The namespaces' destructors end the server and every client left in them.
OpenVpnTestServer::~OpenVpnTestServer() {
    client.reset();
    server.reset();
}

std::string OpenVpnTestServer::clientConfig() const {
    // remote names the server address and port; inlineClientBlocks appends the certificate
    // material after the plain option lines.
    return "client\ndev tun\nproto udp\nremote " + std::string(address) + " " +
           std::to_string(port) + "\nnobind\nverb 3\n" + pki.inlineClientBlocks();
}

}  // namespace testsupport
