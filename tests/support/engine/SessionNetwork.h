#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "OpenVpnTestNetwork.h"
#include "Shell.h"

namespace fakes {

// The OpenVPN that whole engine sessions launch.
const char* const kOpenVpn = "/usr/sbin/openvpn";

// A test of whole sessions: the test network with its server running. Skipped when this
// machine cannot run one (it takes root and an installed OpenVPN); a derived SetUp calls this
// one first and returns when IsSkipped().
class SessionNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NET_ADMIN();
        if (::access(kOpenVpn, X_OK) != 0) {
            GTEST_SKIP() << kOpenVpn << " is not installed";
        }
        network = std::make_unique<testsupport::OpenVpnTestNetwork>();
        network->startServer();
    }

    std::unique_ptr<testsupport::OpenVpnTestNetwork> network;
};

}  // namespace fakes
