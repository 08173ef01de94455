#pragma once

#include <memory>
#include <string>

#include "NetNamespace.h"
#include "Shell.h"
#include "TestCertificates.h"

namespace testsupport {

// Debian's OpenVPN 2.6 serving UDP in a network namespace of its own, joined by a veth pair to
// a client namespace; both namespaces are made for the test and removed with everything in
// them. The server listens on 10.200.0.1:1194 and hands out 10.8.0.0/24 with
// "topology subnet" unless `serverOptions` says otherwise.
class OpenVpnTestServer {
public:
    // `serverOptions`: further command-line options, for example push options. Waits until the
    // server is ready; throws std::runtime_error when it does not come up.
    OpenVpnTestServer(const TempDir& dir, const TestCertificates& pki,
                      const std::string& serverOptions);
    ~OpenVpnTestServer();

    const NetNamespace& clientNamespace() const { return *client; }
    const NetNamespace& serverNamespace() const { return *server; }

    // A client configuration for this server (inline credentials, "verb 3").
    std::string clientConfig() const;

    static const char* const address;
    static const int port = 1194;

private:
    const TestCertificates& pki;
    std::unique_ptr<NetNamespace> server;
    std::unique_ptr<NetNamespace> client;
    std::string logFile;
};

}  // namespace testsupport
