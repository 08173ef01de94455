// The configuration gate alone: hostile lines in every form OpenVPN reads a configuration file,
// each with the option name it must be refused under, and real provider configurations that
// must pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigCheck.h"

namespace {

struct GateCase {
    std::string label;
    std::string config;
    std::string refused;  // empty when the configuration may start
};

void PrintTo(const GateCase& c, std::ostream* out) { *out << c.label; }

std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

const std::string kBom = "\xEF\xBB\xBF";
const std::string kPem =
    "-----BEGIN "
    "CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUfakefakefakefakefakefakefake0wCgYIKoZIzj0EAwIw\n"
    "-----END CERTIFICATE-----\n";

std::vector<GateCase> hostileCases() {
    std::vector<GateCase> cases = {
        // Quoting and escapes: OpenVPN reads the word without its quotes.
        {"double-quoted name", "\"up\" /tmp/x.sh\n", "up"},
        {"single-quoted name", "'up' /tmp/x.sh\n", "up"},
        {"quoted script-security", "\"script-security\" 2\n", "script-security"},
        {"quoted plugin", "\"plugin\" /tmp/x.so\n", "plugin"},
        {"quoted providers", "\"providers\" legacy default\n", "providers"},
        {"quoted pkcs11-providers", "'pkcs11-providers' /tmp/x.so\n", "pkcs11-providers"},
        {"escaped quote in a name", "\"u\\\"p\" /tmp/x.sh\n", "u\"p"},
        {"escaped space joins words", "up\\ /tmp/x.sh\n", "up /tmp/x.sh"},
        {"quote inside a plain word", "u\"p\" /tmp/x.sh\n", "u\"p\""},
        {"backslash before a letter", "u\\p /tmp/x.sh\n", "unreadable line"},
        {"backslash before the name", "\\up /tmp/x.sh\n", "unreadable line"},
        {"open double quote", "\"up /tmp/x.sh\n", "unreadable line"},
        {"open single quote", "'up /tmp/x.sh\n", "unreadable line"},
        {"backslash at the line end", "client\\\n", "unreadable line"},
        {"empty quoted name", "\"\" /tmp/x.sh\n", "empty option name"},
        {"control characters in a name", "\"\x1b[2Jup\" /tmp/x.sh\n", "unprintable option name"},
        // The byte-order mark: skipped on the first line only.
        {"byte-order mark before up", kBom + "up /tmp/x.sh\n", "up"},
        {"byte-order mark before --up", kBom + "--up /tmp/x.sh\n", "up"},
        {"byte-order mark on a later line", "client\n" + kBom + "verb 3\n",
         "unprintable option name"},
        // Inline blocks end at the first line that starts with the end tag.
        {"end tag followed by text", "<ca>\n" + kPem + "</ca>x\nup /tmp/x.sh\n", "up"},
        {"indented end tag with text", "<ca>\n" + kPem + "  \t</ca> tail\nup /tmp/x.sh\n", "up"},
        {"end tag in another case ends nothing", "<ca>\n" + kPem + "</CA>\nup /tmp/x.sh\n",
         "inline block without its end"},
        {"block without its end", "client\n<ca>\n" + kPem, "inline block without its end"},
        {"block of a script option", "<up>\n/tmp/x.sh\n</up>\n", "up"},
        {"quoted block of a script option", "\"<up>\"\n/tmp/x.sh\n</up>\n", "up"},
        {"block of plugin", "<plugin>\n/tmp/x.so\n</plugin>\n", "plugin"},
        {"block start with more words", "<ca> x\n" + kPem + "</ca>\n", "<ca>"},
        {"empty block name", "<>\nx\n</>\n", "empty option name"},
        {"block of an option that takes no file", "<remote>\nvpn.example.net\n</remote>\n",
         "remote"},
        {"script option in a connection",
         "<connection>\nremote a 1194\nup /tmp/x.sh\n</connection>\n", "up"},
        {"file option in a connection",
         "<connection>\nremote a 1194\n<ca>\n" + kPem + "</ca>\n</connection>\n", "ca"},
        {"option not allowed in a connection",
         "<connection>\nremote a 1194\nauth-user-pass\n</connection>\n", "auth-user-pass"},
        {"connection inside a connection",
         "<connection>\nremote a\n<connection>\nremote b\n</connection>\n</connection>\n",
         "inline block without its end"},
        {"connection end tag followed by text",
         "<connection>\nremote a 1194\n</connection>x\nup /tmp/x.sh\n", "up"},
        {"byte-order mark at a connection's start",
         "<connection>\n" + kBom + "remote a 1194\n</connection>\n", "unprintable option name"},
        // A leading "--" is dropped from a name of three characters or more.
        {"double dash", "--up /tmp/x.sh\n", "up"},
        {"indented double dash", "  --down /tmp/x.sh\n", "down"},
        {"triple dash", "---up /tmp/x.sh\n", "-up"},
        {"double dash alone", "--\n", "--"},
        {"names compare with case", "\t--Up\t/tmp/x.sh\r\n", "Up"},
        {"upper-case plugin", "PLUGIN /tmp/x.so\n", "PLUGIN"},
        // setenv: "setenv opt NAME" is option NAME; only CLIENT_CERT changes nothing.
        {"setenv opt up", "setenv opt up /tmp/x.sh\n", "up"},
        {"setenv quoted opt", "setenv \"opt\" \"up\" /tmp/x.sh\n", "up"},
        {"setenv opt alone", "setenv opt\n", "setenv opt"},
        {"setenv opt of an allowed option", "setenv opt verb 3\n", "verb"},
        {"forward compatible", "setenv FORWARD_COMPATIBLE 1\nconfig /tmp/x\n", "setenv"},
        {"forward compatible lower case", "setenv forward_compatible 1\n", "setenv"},
        {"setenv OPT", "setenv OPT up\n", "setenv"},
        {"setenv of the loader", "setenv LD_PRELOAD /tmp/x.so\n", "setenv"},
        {"setenv with extra words", "setenv CLIENT_CERT 0 1\n", "setenv"},
        {"setenv push peer info", "setenv PUSH_PEER_INFO\n", "setenv"},
        {"setenv-safe", "setenv-safe NAME value\n", "setenv-safe"},
        // Another configuration file.
        {"config", "config /tmp/other.ovpn\n", "config"},
        {"quoted config", "client\n\"config\" /tmp/other.ovpn\n", "config"},
        // Options that take a file, given a path.
        {"ca path", "ca /etc/shadow\n", "ca"},
        {"cert path", "cert /etc/shadow\n", "cert"},
        {"key path", "key /etc/shadow\n", "key"},
        {"tls-auth path", "tls-auth /etc/shadow 1\n", "tls-auth"},
        {"tls-auth inline word", "tls-auth [inline] 1\n", "tls-auth"},
        {"tls-crypt path", "tls-crypt /etc/shadow\n", "tls-crypt"},
        {"tls-crypt-v2 path", "tls-crypt-v2 /etc/shadow\n", "tls-crypt-v2"},
        {"pkcs12 path", "pkcs12 /etc/shadow\n", "pkcs12"},
        {"extra-certs path", "extra-certs /etc/shadow\n", "extra-certs"},
        {"crl-verify path", "crl-verify /etc/shadow\n", "crl-verify"},
        {"crl-verify directory", "crl-verify /etc dir\n", "crl-verify"},
        {"peer-fingerprint path", "peer-fingerprint /etc/shadow\n", "peer-fingerprint"},
        {"secret path", "secret /etc/shadow\n", "secret"},
        {"dh path", "dh /etc/shadow\n", "dh"},
        {"dh block, server only", "<dh>\n" + kPem + "</dh>\n", "dh"},
        {"http-proxy-user-pass path", "http-proxy-user-pass /etc/shadow\n", "http-proxy-user-pass"},
        {"askpass", "askpass /etc/shadow\n", "askpass"},
        {"auth-user-pass file", "auth-user-pass /etc/shadow\n", "auth-user-pass"},
        {"auth-user-pass block", "<auth-user-pass>\nuser\npass\n</auth-user-pass>\n",
         "auth-user-pass"},
        {"http-proxy credentials file", "http-proxy proxy.example.net 3128 /etc/shadow basic\n",
         "http-proxy"},
        {"http-proxy credentials file alone", "http-proxy proxy.example.net 3128 /etc/shadow\n",
         "http-proxy"},
        {"http-proxy credentials from stdin", "http-proxy proxy.example.net 3128 stdin\n",
         "http-proxy"},
        {"http-proxy auto with a method", "http-proxy proxy.example.net 3128 auto basic\n",
         "http-proxy"},
        {"socks-proxy credentials file", "socks-proxy proxy.example.net 1080 /etc/shadow\n",
         "socks-proxy"},
        {"socks-proxy credentials from stdin", "socks-proxy proxy.example.net 1080 stdin\n",
         "socks-proxy"},
        // Options that write a file or leave OpenVPN outside the daemon's control.
        {"writepid", "\"writepid\" /etc/passwd\n", "writepid"},
        {"log", "\"log\" /etc/passwd\n", "log"},
        {"log-append", "log-append /etc/passwd\n", "log-append"},
        {"status", "\"status\" /etc/shadow 1\n", "status"},
        {"genkey", "\"genkey\" secret /etc/passwd\n", "genkey"},
        {"replay-persist", "\"replay-persist\" /etc/passwd\n", "replay-persist"},
        {"ifconfig-pool-persist", "ifconfig-pool-persist /etc/passwd\n", "ifconfig-pool-persist"},
        {"tls-export-cert", "tls-export-cert /tmp\n", "tls-export-cert"},
        {"management on a unix socket", "\"management\" /etc/passwd unix\n", "management"},
        {"management on a port", "management 0.0.0.0 7505\n", "management"},
        {"management client user", "management-client-user root\n", "management-client-user"},
        {"daemon", "\"daemon\"\n", "daemon"},
        {"cd", "cd /tmp\n", "cd"},
        {"chroot", "chroot /tmp\n", "chroot"},
        {"user", "user nobody\n", "user"},
        {"syslog", "syslog\n", "syslog"},
        // Options that run a program or load code.
        {"up", "up /tmp/x.sh\n", "up"},
        {"down", "down /tmp/x.sh\n", "down"},
        {"route-up", "route-up x\n", "route-up"},
        {"route-pre-down", "route-pre-down x\n", "route-pre-down"},
        {"ipchange", "ipchange x\n", "ipchange"},
        {"tls-verify", "tls-verify x\n", "tls-verify"},
        {"tls-crypt-v2-verify", "tls-crypt-v2-verify x\n", "tls-crypt-v2-verify"},
        {"auth-user-pass-verify", "auth-user-pass-verify x via-env\n", "auth-user-pass-verify"},
        {"client-connect", "client-connect x\n", "client-connect"},
        {"client-disconnect", "client-disconnect x\n", "client-disconnect"},
        {"learn-address", "learn-address x\n", "learn-address"},
        {"iproute", "iproute /tmp/ip\n", "iproute"},
        {"plugin", "plugin /tmp/x.so\n", "plugin"},
        {"engine", "engine dynamic\n", "engine"},
        {"providers", "providers /tmp/x\n", "providers"},
        {"pkcs11-providers", "pkcs11-providers /tmp/x.so\n", "pkcs11-providers"},
        {"script-security 2", "client\nscript-security 2\n", "script-security"},
        {"script-security 3", "client\nscript-security 3 system\n", "script-security"},
        {"script-security without level", "client\nscript-security\n", "script-security"},
        {"script-security with text after the level", "script-security 1x\n", "script-security"},
        // Unknown, misspelt, server-only and malformed options.
        {"unknown", "frobnicate\n", "frobnicate"},
        {"misspelt remote", "remot vpn.example.net 1194\n", "remot"},
        {"upper-case client", "Client\n", "Client"},
        {"server", "server 10.8.0.0 255.255.255.0\n", "server"},
        {"push", "push \"route 10.0.0.0 255.0.0.0\"\n", "push"},
        {"mode server", "mode server\n", "mode"},
        {"tcp server protocol", "proto tcp-server\n", "proto"},
        {"remote with a server protocol", "remote vpn.example.net 1194 tcp-server\n", "remote"},
        {"device node path", "dev-node /dev/sda\n", "dev-node"},
        {"device named like another interface", "dev eth0\n", "dev"},
        {"client with a word", "client extra\n", "client"},
        {"push-peer-info", "push-peer-info\n", "push-peer-info"},
        {"echo to the management client", "echo forged\n", "echo"},
        {"remote without a host", "remote\n", "remote"},
        // Comments hide what follows them on their line, nothing more.
        {"comment after an option", "client # up /tmp/x.sh\n", ""},
        {"semicolon comment", "; up /tmp/x.sh\n", ""},
        {"escaped comment sign still a comment", "\\# up /tmp/x.sh\n", ""},
        {"comment ends at the line end", "verb 3 # comment \\\nup /tmp/x.sh\n", "up"},
        {"comment sign inside a word", "verb#3 up\n", "verb#3"},
        // OpenVPN's line length and word count.
        {"longest line", "#" + std::string(253, 'x') + "\n", ""},
        {"line too long", "#" + std::string(254, 'x') + "\nclient\n", "line too long"},
        {"long line hiding an option", "verb 3" + std::string(249, ' ') + "up /tmp/x.sh\n",
         "line too long"},
        {"long line in a block", "<ca>\n" + std::string(300, 'A') + "</ca>\nup /tmp/x.sh\n",
         "line too long"},
        {"words past the sixteenth are dropped",
         "redirect-gateway" + repeated(" def1", 15) + " /tmp/x.sh\n", ""},
        {"sixteen words are checked", "redirect-gateway" + repeated(" def1", 14) + " x\nup x\n",
         "up"},
        {"NUL byte", std::string("client\0up /tmp/x.sh\n", 20), "NUL byte"},
    };
    return cases;
}

class HostileLines : public ::testing::TestWithParam<GateCase> {};

TEST_P(HostileLines, AreRefusedUnderTheNameOpenVpnReads) {
    EXPECT_EQ(GetParam().refused, refusedOption(GetParam().config)) << GetParam().config;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileLines, ::testing::ValuesIn(hostileCases()));

std::string block(const std::string& tag, const std::string& content) {
    return "<" + tag + ">\n" + content + "</" + tag + ">\n";
}

const std::string kKey =
    "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
    "-----END PRIVATE KEY-----\n";
const std::string kStaticKey =
    "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n"
    "6acef03f62675b4b1bbd03e53b187727\nd4a6b7e6ee4f3a1a9a3e3c1c2b5c7d8e\n"
    "-----END OpenVPN Static key V1-----\n";
const std::string kClientKeyV2 =
    "-----BEGIN OpenVPN tls-crypt-v2 client key-----\nHP1nqPcRBxr2rrANrWmDKkAbX7t7zVVsHkHe\n"
    "-----END OpenVPN tls-crypt-v2 client key-----\n";

std::vector<GateCase> providerCases() {
    return {
        {"user name and password, tls-crypt",
         "client\ndev tun\nproto udp\nremote vpn.example.net 1194\nresolv-retry infinite\n"
         "nobind\npersist-key\npersist-tun\nauth-user-pass\nverb 3\nscript-security 1\n"
         "# up /etc/openvpn/update-resolv-conf\n; down /etc/openvpn/update-resolv-conf\n" +
             block("ca", kPem) + block("cert", kPem) + block("key", kKey) +
             block("tls-crypt", kStaticKey),
         ""},
        {"tls-auth with key direction, many tunings, CRLF and a byte-order mark",
         kBom +
             "client\r\ndev tun\r\nproto udp\r\nremote-random\r\nremote nl1.example.net 1194\r\n"
             "remote nl2.example.net 443 tcp\r\nresolv-retry infinite\r\nnobind\r\npersist-key\r\n"
             "persist-tun\r\nremote-cert-tls server\r\n"
             "verify-x509-name \"C=NL, O=Example VPN, CN=server\" subject\r\ntls-client\r\n"
             "tls-version-min 1.2\r\ncipher AES-256-CBC\r\n"
             "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\r\nauth SHA512\r\n"
             "key-direction 1\r\ncomp-lzo no\r\nreneg-sec 0\r\ntun-mtu 1500\r\nmssfix 1450\r\n"
             "sndbuf 524288\r\nrcvbuf 524288\r\nverb 3\r\nmute 20\r\nmute-replay-warnings\r\n"
             "ping 10\r\nping-restart 60\r\nexplicit-exit-notify 2\r\n"
             "redirect-gateway def1 bypass-dhcp\r\nroute 10.0.0.0 255.0.0.0 net_gateway\r\n"
             "pull-filter ignore \"route-ipv6\"\r\ndhcp-option DNS 10.8.0.1\r\n"
             "ignore-unknown-option block-outside-dns\r\nblock-outside-dns\r\n"
             "setenv CLIENT_CERT 0\r\nauth-user-pass\r\nauth-nocache\r\n"
             "static-challenge \"Enter your one-time code\" 1\r\n" +
             block("ca", kPem) + block("tls-auth", kStaticKey),
         ""},
        {"connection blocks with their own tls-crypt, proxies and defaults",
         "client\ndev tun0\nnobind\nconnect-retry 2 30\nserver-poll-timeout 10\n"
         "<connection>\nremote a.example.net 1194 udp\nexplicit-exit-notify\n"
         "</connection>\n"
         "<connection>\n  remote b.example.net 443\n  proto tcp-client\n"
         "  http-proxy proxy.example.net 3128 auto-nct\n  tun-mtu 1400\n" +
             block("tls-crypt", kStaticKey) +
             "</connection>\n"
             "<connection>\nremote c.example.net 443\nproto tcp\n"
             "socks-proxy 127.0.0.1 1080\nkey-direction 1\n" +
             block("tls-auth", kStaticKey) +
             "</connection>\n"
             "remote-cert-tls server\nauth-user-pass\npull\ntls-client\n" +
             block("ca", kPem) + block("extra-certs", kPem) + block("cert", kPem) +
             block("key", kKey),
         ""},
        {"tls-crypt-v2, compression, keepalive and double dashes",
         "--client\n--dev tun\n--proto udp6\n--remote vpn6.example.net 51820\n"
         "keepalive 10 120\ncompress lz4-v2\nallow-compression asym\nroute-nopull\n"
         "route 192.168.10.0 255.255.255.0\nroute-ipv6 2001:db8::/32\n"
         "ns-cert-type server\ntls-version-min 1.2 or-highest\n"
         "auth-retry nointeract\nping-timer-rem\nscript-security 0\n\t# indented comment\n"
         "connect-timeout 10\nconnect-retry-max 5\n" +
             block("ca", kPem) + block("tls-crypt-v2", kClientKeyV2) +
             block("peer-fingerprint",
                   "AD:B0:95:D8:09:C8:36:45:12:A9:89:C8:90:09:CB:13:AD:B0:95:D8:09:C8:36:45:12:A9:"
                   "89:C8:90:09:CB:13\n") +
             block("pkcs12", "MIIKYQIBAzCCCicGCSqGSIb3DQEHAaCCChgEggoUMIIKEDCCBMcGCSqG\n") +
             block("crl-verify", "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n"),
         ""},
        {"quoted and single-quoted arguments, data lines that read like options",
         "client\ndev tun\nproto tcp-client\nremote 'vpn.example.net' \"1194\"\n"
         "http-proxy proxy.example.net 3128\nverify-x509-name 'server name' name\n"
         "cipher AES-256-GCM\nauth-user-pass\n" +
             block("ca", kPem + "up /tmp/x.sh\nplugin /tmp/x.so\n") +
             block("http-proxy-user-pass", "user\npass\n"),
         ""},
    };
}

class ProviderConfigs : public ::testing::TestWithParam<GateCase> {};

TEST_P(ProviderConfigs, Pass) {
    EXPECT_EQ(GetParam().refused, refusedOption(GetParam().config)) << GetParam().config;
}

INSTANTIATE_TEST_SUITE_P(Table, ProviderConfigs, ::testing::ValuesIn(providerCases()));

}  // namespace
