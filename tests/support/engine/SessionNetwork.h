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
        network = std::make_unique<OpenVpnTestNetwork>();
        network->startServer();
    }

    std::unique_ptr<OpenVpnTestNetwork> network;
};

}  // namespace testsupport
