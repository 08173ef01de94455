// The options a front end may not hand to the root daemon's OpenVPN, in every form OpenVPN
// reads a configuration file.
#include <gtest/gtest.h>

#include <string>

#include "ConfigCheck.h"

namespace {

struct OptionCase {
    const char* config;
    const char* refused;  // "" when the configuration may start
};

class RefusedOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(RefusedOptions, AreFoundBeforeOpenVpnStarts) {
    EXPECT_EQ(GetParam().refused, refusedOption(GetParam().config)) << GetParam().config;
}

const char* const kProviderConfig =
    "client\ndev tun\nproto udp\nremote vpn.example.net 1194\nresolv-retry infinite\n"
    "nobind\npersist-key\npersist-tun\nauth-user-pass\nverb 3\nscript-security 1\n"
    "# up /etc/openvpn/update-resolv-conf\n; down /etc/openvpn/update-resolv-conf\n"
    "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\ndown\n"
    "-----END CERTIFICATE-----\n</ca>\n"
    "<cert>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</cert>\n"
    "<key>\n-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n</key>\n"
    "<tls-crypt>\n#\n# 2048 bit OpenVPN static key\n#\n"
    "-----BEGIN OpenVPN Static key V1-----\n6acef03f62675b4b1bbd03e53b187727\n"
    "-----END OpenVPN Static key V1-----\n</tls-crypt>\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedOptions,
    ::testing::Values(
        OptionCase{kProviderConfig, ""},
        OptionCase{"client\nscript-security 2\n", "script-security"},
        OptionCase{"client\nscript-security 3 system\n", "script-security"},
        OptionCase{"client\nscript-security\n", "script-security"},
        OptionCase{"script-security 0\n", ""}, OptionCase{"plugin /tmp/x.so\n", "plugin"},
        OptionCase{"up /tmp/x.sh\n", "up"}, OptionCase{"  --down /tmp/x.sh\n", "down"},
        OptionCase{"route-up x\n", "route-up"}, OptionCase{"route-pre-down x\n", "route-pre-down"},
        OptionCase{"ipchange x\n", "ipchange"}, OptionCase{"tls-verify x\n", "tls-verify"},
        OptionCase{"auth-user-pass-verify x via-env\n", "auth-user-pass-verify"},
        OptionCase{"client-connect x\n", "client-connect"},
        OptionCase{"client-disconnect x\n", "client-disconnect"},
        OptionCase{"learn-address x\n", "learn-address"},
        OptionCase{"iproute /tmp/ip\n", "iproute"},
        OptionCase{"config /tmp/other.ovpn\n", "config"}, OptionCase{"cd /tmp\n", "cd"},
        OptionCase{"chroot /tmp\n", "chroot"}, OptionCase{"log /etc/passwd\n", "log"},
        OptionCase{"log-append /etc/passwd\n", "log-append"},
        OptionCase{"status /etc/shadow 1\n", "status"},
        OptionCase{"writepid /etc/passwd\n", "writepid"}, OptionCase{"daemon\n", "daemon"},
        OptionCase{"management 0.0.0.0 7505\n", "management"},
        OptionCase{"management-client-user root\n", "management-client-user"},
        OptionCase{"PLUGIN /tmp/x.so\n", "plugin"}, OptionCase{"\t--Up\t/tmp/x.sh\r\n", "up"},
        OptionCase{"setenv opt up /tmp/x.sh\n", "up"},
        OptionCase{"<plugin>\n/tmp/x.so\n</plugin>\n", "plugin"},
        OptionCase{"<connection>\nremote a 1194\nup /tmp/x.sh\n</connection>\n", "up"},
        OptionCase{"<connection>\nremote a 1194\n</connection>\n", ""},
        OptionCase{"client # up /tmp/x.sh\n", ""}, OptionCase{"dev tun\nlog\n", "log"}));

}  // namespace
