#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "OpenVpnTestNetwork.h"
#include "Shell.h"

namespace testsupport {

// A test of whole sessions: the test network with its server running. Skipped when this
// machine cannot run one (it takes root and an installed OpenVPN); a derived SetUp calls this
// one first and returns when IsSkipped().
class SessionNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NET_ADMIN();
        REQUIRE_OPENVPN();
        network = std::make_unique<OpenVpnTestNetwork>(networkOptions());
        network->startServer();
    }

    // The network a derived fixture needs; the default one unless it says otherwise.
    virtual OpenVpnTestNetwork::Options networkOptions() const { return {}; }

    std::unique_ptr<OpenVpnTestNetwork> network;
};

}  // namespace testsupport
