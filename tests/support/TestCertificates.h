#pragma once

#include <string>

#include "Shell.h"

namespace testsupport {

// A throw-away certificate authority with one server and one client certificate (EC P-256),
// made with the openssl command below `dir`. Enough for OpenVPN to start in TLS mode.
class TestCertificates {
public:
    explicit TestCertificates(const TempDir& dir);

    std::string caFile, serverCertFile, serverKeyFile, clientCertFile, clientKeyFile;

    // The client's <ca>, <cert> and <key> blocks for an OpenVPN configuration.
    std::string inlineClientBlocks() const;
};

}  // namespace testsupport
