// Real client configurations of the kinds users get (an enterprise server's profile, a
// commercial provider's file, a Windows-minded router export, a NAS export, a set-up script's
// file, a set-up tool's file that drops root, a training vendor's lab profile), reduced to what
// they show and kept in configs/: the gate lets each through and each runs a whole session
// through the daemon against the real OpenVPN test server; a provider's file that runs a script
// is refused, and the front end hears every refused option before the false. The gate's newer
// option forms are read by real OpenVPN as the gate reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DaemonSession.h"
#include "Eventually.h"
#include "NetNamespace.h"
#include "SessionNetwork.h"
#include "Shell.h"
#include "gate/ConfigCheck.h"

using namespace testsupport;

namespace {

const int kLongWaitMs = 30000;
const int kPort = 9090;  // the client namespace is the test's own

std::string fixture(const std::string& name) {
    return readFile(std::string(QUILLON_SOURCE_DIR) + "/tests/daemon/configs/" + name);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// The fixture `name` with its server, its CA and its static key filled in.
std::string filledIn(const std::string& name, const std::string& remote, const std::string& ca,
                     const std::string& staticKey) {
    std::string text = fixture(name);
    replaceAll(text, "@REMOTE@", remote);
    replaceAll(text, "@CA@", withoutLineEnd(ca));
    replaceAll(text, "@STATIC_KEY@", withoutLineEnd(staticKey));
    return text;
}

struct RealConfig {
    std::string file;
    // What the server needs besides the test network's own lines to serve it; "@KEY@" is the
    // static key file shared with the configuration.
    std::string serverLines;
};

void PrintTo(const RealConfig& c, std::ostream* out) { *out << c.file; }

const std::vector<RealConfig> kStarting = {
    {"access-server.ovpn", "comp-lzo no\n"},
    {"commercial-provider.ovpn", "comp-lzo no\ntls-auth @KEY@ 0\nauth SHA512\n"},
    {"windows-router-export.ovpn", ""},
    {"nas-export.ovpn", "comp-lzo no\ntls-auth @KEY@ 0\nauth SHA512\n"},
    {"setup-script.ovpn", "tls-crypt @KEY@\nauth SHA256\n"},
    {"setup-tool-user.ovpn", "tls-crypt @KEY@\nauth SHA256\n"},
    {"training-lab.ovpn", "tls-auth @KEY@ 0\nauth SHA256\n"},
};

const std::string kTestPem =
    "-----BEGIN "
    "CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUfakefakefakefakefakefakefake0wCgYIKoZIzj0EAwIw\n"
    "-----END CERTIFICATE-----";
const std::string kTestKey =
    "-----BEGIN OpenVPN Static key V1-----\n6acef03f62675b4b1bbd03e53b187727\n"
    "-----END OpenVPN Static key V1-----";

TEST(RealConfigs, TheGateLetsThemThrough) {
    for (const RealConfig& c : kStarting) {
        const ConfigReview review =
            reviewConfig(filledIn(c.file, "vpn.example.net 1194", kTestPem, kTestKey));
        EXPECT_TRUE(review.refusals.empty())
            << c.file << ": " << (review.refusals.empty() ? "" : review.refusals[0].option);
    }
}

const std::vector<std::string> kScriptsRefusals = {
    "Configuration refused at line 19: option \"auth-user-pass\": remove the file name: the "
    "credentials come from connectOpenVPN",
    "Configuration refused at line 23: option \"up\": remove it: the daemon runs no scripts and "
    "writes no files for a configuration",
    "Configuration refused at line 24: option \"down\": remove it: the daemon runs no scripts and "
    "writes no files for a configuration",
    "Configuration refused at line 25: option \"ca\": give the file's content inline as "
    "<ca>...</ca>",
    "Configuration refused at line 26: option \"tls-auth\": give the file's content inline as "
    "<tls-auth>...</tls-auth> and add key-direction 1",
};

TEST(RealConfigs, AProviderFileThatRunsAScriptIsRefusedWithEveryReason) {
    std::vector<std::string> told;
    for (const Refusal& refusal :
         reviewConfig(filledIn("provider-with-scripts.ovpn", "vpn.example.net 1194", "", ""))
             .refusals) {
        told.push_back(describeRefusal(refusal));
    }
    EXPECT_EQ(kScriptsRefusals, told);
}

class RealConfigSession : public SessionNetworkTest,
                          public ::testing::WithParamInterface<RealConfig> {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        run(std::string(kOpenVpn) + " --genkey secret " + shellQuote(keyDir.file("static.key")));
        OpenVpnTestNetwork::Options options;
        options.extraServerLines = GetParam().serverLines;
        replaceAll(options.extraServerLines, "@KEY@", keyDir.file("static.key"));
        return options;
    }

    TempDir keyDir{"realconfig"};
};

// Each configuration starts, logs in, gets its tunnel address and stops; OpenVPN reports no
// option error and, although some set script-security 2, runs at the engine's level 1 (OpenVPN
// says so at start when a configuration could call scripts).
TEST_P(RealConfigSession, RunsAWholeSession) {
    DaemonSession session(*network, kPort);
    PythonFrontEnd& frontEnd = session.frontEnd();
    const std::string config = filledIn(
        GetParam().file, network->serverAddress() + " " + std::to_string(network->serverPort()),
        readFile(network->caFile()), readFile(keyDir.file("static.key")));
    ASSERT_EQ("-> true", frontEnd.startOpenVPN(config)) << session.diagnostics();
    ASSERT_TRUE(frontEnd.waitForCallback("onOvpnStarted()", kLongWaitMs)) << session.diagnostics();
    EXPECT_EQ("-> true", frontEnd.request("connectOpenVPN " + network->userName() + " " +
                                          network->password()));
    EXPECT_TRUE(frontEnd.waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                         kLongWaitMs))
        << session.diagnostics() << session.logText("zavo_ovpn.log");
    EXPECT_EQ("-> true", frontEnd.request("stopOpenVPN"));

    const std::string ovpnLog = session.logText("zavo_ovpn.log");
    EXPECT_NE(std::string::npos, ovpnLog.find("Initialization Sequence Completed")) << ovpnLog;
    EXPECT_EQ(std::string::npos, ovpnLog.find("Options error")) << ovpnLog;
    EXPECT_EQ(std::string::npos, ovpnLog.find("script-security setting may allow")) << ovpnLog;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealConfigSession, ::testing::ValuesIn(kStarting));

// The line of /proc/PID/status that starts with `key`, e.g. "Uid:\t0\t0\t0\t0".
std::string statusLine(const std::string& pid, const std::string& key) {
    std::istringstream status(readFile("/proc/" + pid + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return line;
        }
    }
    return {};
}

class UserGroupSession : public SessionNetworkTest {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        run(std::string(kOpenVpn) + " --genkey secret " + shellQuote(keyDir.file("static.key")));
        OpenVpnTestNetwork::Options options;
        options.extraServerLines = "tls-crypt " + keyDir.file("static.key") + "\nauth SHA256\n";
        return options;
    }

    TempDir keyDir{"usergroup"};
};

// A set-up tool's file that has OpenVPN drop root after connecting starts: the front end is told
// that user and group are left out and why, the tunnel comes up, and OpenVPN still runs as root
// once it has completed its start, when it would have dropped root.
TEST_F(UserGroupSession, StartsWithOpenVpnKeepingRoot) {
    DaemonSession session(*network, kPort);
    PythonFrontEnd& frontEnd = session.frontEnd();
    const std::string config =
        filledIn("setup-tool-user.ovpn",
                 network->serverAddress() + " " + std::to_string(network->serverPort()),
                 readFile(network->caFile()), readFile(keyDir.file("static.key")));
    ASSERT_EQ("-> true", frontEnd.startOpenVPN(config)) << session.diagnostics();
    const std::string why =
        "left out: OpenVPN keeps running as root, which it needs to put the host's network back "
        "when the tunnel ends\\r\\n)";
    const std::vector<std::string> calls = frontEnd.callbacks();
    for (const std::string& notice :
         {"onOvpnLogs(Configuration line 9: option \"user\" " + why,
          "onOvpnLogs(Configuration line 10: option \"group\" " + why}) {
        EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), notice))
            << notice << "\n"
            << session.diagnostics();
    }
    ASSERT_TRUE(frontEnd.waitForCallback("onOvpnStarted()", kLongWaitMs)) << session.diagnostics();
    EXPECT_EQ("-> true", frontEnd.request("connectOpenVPN " + network->userName() + " " +
                                          network->password()));
    ASSERT_TRUE(frontEnd.waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                         kLongWaitMs))
        << session.diagnostics() << session.logText("zavo_ovpn.log");
    ASSERT_TRUE(eventually(
        [&] {
            return session.logText("zavo_ovpn.log").find("Initialization Sequence Completed") !=
                   std::string::npos;
        },
        std::chrono::milliseconds(kLongWaitMs)))
        << session.logText("zavo_ovpn.log");

    const std::string pid = session.readPidFile();
    ASSERT_NE("", pid);
    EXPECT_EQ("Uid:\t0\t0\t0\t0", statusLine(pid, "Uid:"));
    EXPECT_EQ("Gid:\t0\t0\t0\t0", statusLine(pid, "Gid:"));
    const std::string ovpnLog = session.logText("zavo_ovpn.log");
    EXPECT_EQ(std::string::npos, ovpnLog.find("UID set to")) << ovpnLog;
    EXPECT_EQ(std::string::npos, ovpnLog.find("GID set to")) << ovpnLog;
    EXPECT_EQ("-> true", frontEnd.request("stopOpenVPN"));
}

class RefusedConfigSession : public SessionNetworkTest {};

// The front end hears every refused option, one onOvpnLogs each, before startOpenVPN answers
// false; "zavo.log" has the same lines.
TEST_F(RefusedConfigSession, TheFrontEndHearsEveryReasonBeforeTheFalse) {
    DaemonSession session(*network, kPort);
    PythonFrontEnd& frontEnd = session.frontEnd();
    const std::string config =
        filledIn("provider-with-scripts.ovpn",
                 network->serverAddress() + " " + std::to_string(network->serverPort()), "", "");
    ASSERT_EQ("-> false", frontEnd.startOpenVPN(config)) << session.diagnostics();

    // The front end's own record, in the order it saw the calls and the answer.
    std::vector<std::string> told;
    bool answered = false;
    std::istringstream output(frontEnd.output());
    for (std::string line; std::getline(output, line);) {
        const std::string logCall = "callback onOvpnLogs(";
        if (line.rfind(logCall, 0) == 0) {
            EXPECT_FALSE(answered) << "a reason came after the answer: " << line;
            told.push_back(line.substr(logCall.size()));
        } else if (line.rfind("result startOpenVPN", 0) == 0) {
            answered = true;
        }
    }
    std::vector<std::string> expected;
    for (const std::string& reason : kScriptsRefusals) {
        expected.push_back(reason + "\\r\\n)");
    }
    EXPECT_EQ(expected, told);
    EXPECT_TRUE(answered);

    const std::string log = session.logText("zavo.log");
    for (const std::string& reason : kScriptsRefusals) {
        EXPECT_NE(std::string::npos, log.find(reason + "\n")) << log;
    }
    EXPECT_NE(std::string::npos, log.find("Refused option: up\n")) << log;
    EXPECT_EQ("", session.readPidFile()) << "an OpenVPN was started";

    // An empty configuration, and one of comments only, are refused the same way.
    for (const std::string& empty : {std::string(), std::string("# nothing\n\n; here\n")}) {
        const std::size_t before = frontEnd.callbacks().size();
        EXPECT_EQ("-> false", frontEnd.startOpenVPN(empty));
        const std::vector<std::string> calls = frontEnd.callbacks();
        ASSERT_EQ(before + 1, calls.size());
        EXPECT_EQ(
            "onOvpnLogs(Configuration refused: no options: the configuration holds only "
            "comments and blank lines\\r\\n)",
            calls.back());
    }
    EXPECT_EQ("", session.readPidFile()) << "an OpenVPN was started";
}

// OpenVPN's parsed settings of the configuration `text`, started with the engine's own options
// after the configuration and at verbosity 4, in a network namespace of its own (it connects to
// nothing); the empty text when OpenVPN stopped before it showed them, its output in `output`.
std::string parsedSettings(const std::string& text, const TempDir& dir, std::string& output) {
    const std::string path = dir.file("settings.ovpn");
    writeFile(path, text);
    NetNamespace ns("qgs");
    ChildProcess openvpn;
    openvpn.start({kOpenVpn, "--config", path, "--script-security", "1", "--auth-retry", "interact",
                   "--verb", "4"},
                  dir.file("settings.log"), &ns);
    eventually(
        [&] {
            const std::string text = openvpn.output();
            return text.find("library versions:") != std::string::npos ||
                   text.find("Options error") != std::string::npos;
        },
        std::chrono::seconds(20));
    openvpn.stop();
    output = openvpn.output();
    if (output.find("library versions:") == std::string::npos) {
        return {};
    }
    // The lines from the heading to the version line, without their time stamps.
    std::string settings;
    bool inside = false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t mark = line.find(" us=");
        const std::size_t start = mark == std::string::npos ? 0 : line.find(' ', mark + 1) + 1;
        const std::string content = line.substr(start);
        inside = inside || content == "Current Parameter Settings:";
        if (content.rfind("OpenVPN 2.", 0) == 0) {
            break;
        }
        if (inside) {
            settings += content + "\n";
        }
    }
    return settings;
}

// OpenVPN elsewhere than on Windows stops on block-outside-dns and register-dns; the text the
// daemon hands it makes it ignore them in every accepted form, and read everything else as it
// reads the configuration without them.
TEST(WindowsOnlyOptions, OpenVpnIgnoresThemAndReadsEverythingElseAlike) {
    REQUIRE_NET_ADMIN();
    REQUIRE_OPENVPN();
    TempDir dir("winonly");
    const std::string config =
        filledIn("windows-router-export.ovpn", "10.1.1.1 1194", kTestPem, kTestKey) +
        "setenv opt block-outside-dns\n\"--register-dns\"\n";
    const ConfigReview review = reviewConfig(config);
    ASSERT_TRUE(review.refusals.empty());
    ASSERT_TRUE(review.windowsOnly);

    std::string withoutThem;
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("block-outside-dns") == std::string::npos &&
            line.find("register-dns") == std::string::npos) {
            withoutThem += line + "\n";
        }
    }
    std::string output;
    const std::string expected = parsedSettings(withoutThem, dir, output);
    ASSERT_NE("", expected) << output;
    EXPECT_NE(std::string::npos, expected.find("ping_rec_timeout = 60\n")) << expected;

    EXPECT_EQ("", parsedSettings(config, dir, output)) << "OpenVPN read the text as it is";
    EXPECT_NE(std::string::npos, output.find("Options error")) << output;

    EXPECT_EQ(expected, parsedSettings(openVpnText(config, review), dir, output)) << output;
    EXPECT_EQ(std::string::npos, output.find("Options error")) << output;
}

// The options a configuration may hold since the gate reads them as OpenVPN 2.6 does: every
// accepted form is one OpenVPN takes (its parsed settings hold the value where it shows it), and
// every form the gate refuses because OpenVPN would not read it, OpenVPN refuses as well.
TEST(OptionForms, TheGateAndOpenVpnReadThemAlike) {
    REQUIRE_NET_ADMIN();
    REQUIRE_OPENVPN();
    TempDir dir("optionforms");
    const std::string base =
        "client\ndev tun\nremote 10.1.1.1 1194\nauth-user-pass\n<ca>\n" + kTestPem + "\n</ca>\n";
    const std::string proxy = "proto tcp-client\nhttp-proxy 10.1.1.9 3128\n";
    // A file line, then an inline block of the same option; the files do not exist, and OpenVPN
    // stops on a file it would open.
    const std::string key = "\n" + kTestKey + "\n";
    const auto replaced = [&](const std::string& option, const std::string& words,
                              const std::string& content) {
        return option + " /nonexistent/" + words + "\n<" + option + ">" + content + "</" + option +
               ">\n";
    };
    const struct {
        std::string lines;    // after the base configuration
        bool accepted;        // by the gate and by OpenVPN
        std::string setting;  // what OpenVPN's parsed settings then show, if anything
    } cases[] = {
        {"static-challenge \"Enter your code\" 1\n", true, ""},
        {"static-challenge \"Enter your code\" 0\n", true, ""},
        {"static-challenge \"Enter your code\" 1 scrv1\n", false, ""},
        {"static-challenge \"Enter your code\" 1 concat\n", false, ""},
        {"static-challenge \"Enter your code\"\n", false, ""},
        {proxy + "http-proxy-option VERSION 1.1\n", true, "http_version = '1.1'"},
        {proxy + "http-proxy-option VERSION 1.0\n", true, "http_version = '1.0'"},
        {proxy + "http-proxy-option AGENT \"Mozilla/5.0 (X11)\"\n", true,
         "user_agent = 'Mozilla/5.0 (X11)'"},
        {proxy + "http-proxy-option CUSTOM-HEADER X-Forwarded-For 10.0.0.1\n", true,
         "custom_header[0] = X-Forwarded-For: 10.0.0.1"},
        {proxy + "http-proxy-option CUSTOM-HEADER X-Flag\n", true, "custom_header[0] = X-Flag"},
        {proxy + "http-proxy-option EXT1 X-Flag on\n", true, "custom_header[0] = X-Flag: on"},
        {proxy + "http-proxy-option EXT2 X-Flag\n", true, "custom_header[0] = X-Flag"},
        {proxy + "http-proxy-option X-Proxy-Flag some-flags\n", false, ""},
        {proxy + "http-proxy-option version 1.1\n", false, ""},
        {proxy + "http-proxy-option VERSION\n", false, ""},
        {proxy + "http-proxy-option AGENT a b\n", false, ""},
        {proxy + "http-proxy-option CUSTOM-HEADER X-A b c\n", false, ""},
        {"allow-pull-fqdn\n", true, "allow_pull_fqdn = ENABLED"},
        {"allow-pull-fqdn yes\n", false, ""},
        {"route-gateway 10.8.0.1\n", true, "route_default_gateway = '10.8.0.1'"},
        {"route-gateway dhcp\n", true, "route_gateway_via_dhcp = ENABLED"},
        {"route-gateway vpn.example.net\n", false, ""},
        {"route-gateway 10.8.0.256\n", false, ""},
        {"route-gateway fd00::1\n", false, ""},
        {"lport 40000\n", true, "local_port = '40000'"},
        {"lport 1024\n", true, "local_port = '1024'"},
        {"local 10.1.1.2\n", true, "local = '10.1.1.2'"},
        {"local fd00::2\n", true, "local = 'fd00::2'"},
        {"local vpn.example.net\n", true, "local = 'vpn.example.net'"},
        {"local 10.1.1.2 1194\n", false, ""},
        {"lport 0\n", true, "local_port = '0'"},
        {"reneg-bytes 1073741824\n", true, "renegotiate_bytes = 1073741824"},
        {"reneg-pkts 3000000000\n", true, "renegotiate_packets = 0"},
        {"inactive 3600 3000000000\n", true, "inactivity_minimum_bytes = 3000000000"},
        {"route-metric 2147483647\n", true, "route_default_metric = 2147483647"},
        {"hand-window 99999999999\n", true, "handshake_window = 1215752191"},
        {"txqueuelen 2147483648\n", true, ""},
        {"setenv FRIENDLY_NAME \"Office VPN\"\nsetenv UVX 1\n", true, ""},
        {replaced("tls-auth", "ta.key 1", key), true, "key_direction = 1"},
        {replaced("tls-crypt", "tc.key", key), true, "tls_crypt_file = '[INLINE]'"},
        {replaced("tls-crypt-v2", "tc2.key force-cookie", key), true,
         "tls_crypt_v2_file = '[INLINE]'"},
        {replaced("crl-verify", "crl.pem", "\n" + kTestPem + "\n"), true, "crl_file = '[INLINE]'"},
        {replaced("ca", "ca.crt", "\n" + kTestPem + "\n"), true, "ca_file = '[INLINE]'"},
        {proxy + replaced("http-proxy-user-pass", "creds.txt", "\nuser\npass\n"), true, ""},
        {"<connection>\nremote 10.1.1.2 1194\n" + replaced("tls-auth", "ta.key 1", key) +
             "</connection>\n",
         true, "tls_auth_file = '[INLINE]'"},
        {"<tls-auth>" + key + "</tls-auth>\ntls-auth /nonexistent/ta.key 1\n", false, ""},
        // A credentials file line that a later line without a file replaces: OpenVPN asks for
        // them ("stdin": through the management interface) and never looks at the file.
        {"auth-user-pass /nonexistent/login.txt\nauth-user-pass\n", true,
         "auth_user_pass_file = 'stdin'"},
        {"auth-user-pass /nonexistent/login.txt\nsetenv opt auth-user-pass\n", true,
         "auth_user_pass_file = 'stdin'"},
        {"auth-user-pass /nonexistent/login.txt\n", false, ""},
        // A client's Diffie-Hellman parameters, which OpenVPN keeps unread.
        {"<dh>\n" + kTestPem + "\n</dh>\n", true, "dh_file = '[INLINE]'"},
        {"remap-usr1 SIGHUP\n", true, "remap_sigusr1 = 1"},
        {"remap-usr1 SIGTERM\n", true, "remap_sigusr1 = 15"},
        {"remap-usr1 SIGUSR2\n", false, ""},
        {replaced("crl-verify", "crls dir", "\n" + kTestPem + "\n"), false, ""},
        {replaced("tls-auth", "ta.key 2", key), false, ""},
        {"<connection>\nremote 10.1.1.2 443\n" + proxy +
             "http-proxy-option VERSION 1.1\nlport 40000\nlocal 10.1.1.3\n</connection>\n",
         true, "local = '10.1.1.3'"},
    };
    for (const auto& c : cases) {
        const std::string config = base + c.lines;
        EXPECT_EQ(c.accepted, reviewConfig(config).refusals.empty()) << c.lines;
        std::string output;
        const std::string settings = parsedSettings(config, dir, output);
        if (c.accepted) {
            EXPECT_NE("", settings) << c.lines << output;
            EXPECT_NE(std::string::npos, settings.find(c.setting)) << c.lines << settings;
        } else {
            EXPECT_EQ("", settings) << c.lines << "OpenVPN read it:\n" << output;
            EXPECT_NE(std::string::npos, output.find("Options error")) << c.lines << output;
        }
    }
}

// user and group, in every form the gate accepts, never reach OpenVPN: it reads the text the
// daemon hands it as the configuration without them, while the text as written would drop root.
TEST(LeftOutOptions, OpenVpnReadsTheTextWithoutUserAndGroup) {
    REQUIRE_NET_ADMIN();
    REQUIRE_OPENVPN();
    TempDir dir("leftout");
    std::string withoutThem = filledIn("setup-tool-user.ovpn", "10.1.1.1 1194", kTestPem, kTestKey);
    const std::string config = withoutThem +
                               "--user nobody\n\"group\" 'nogroup'\nsetenv opt user nobody\n"
                               "setenv opt setenv opt group nogroup\n";
    replaceAll(withoutThem, "user nobody\n", "");
    replaceAll(withoutThem, "group nogroup\n", "");
    const ConfigReview review = reviewConfig(config);
    ASSERT_TRUE(review.refusals.empty());
    ASSERT_EQ(6u, review.leftOut.size());
    std::string output;
    const std::string expected = parsedSettings(withoutThem, dir, output);
    ASSERT_NE("", expected) << output;
    EXPECT_NE(std::string::npos, expected.find("username = '[UNDEF]'")) << expected;

    const std::string asWritten = parsedSettings(config, dir, output);
    EXPECT_NE(std::string::npos, asWritten.find("username = 'nobody'")) << output;
    EXPECT_NE(std::string::npos, asWritten.find("groupname = 'nogroup'")) << output;

    EXPECT_EQ(expected, parsedSettings(openVpnText(config, review), dir, output)) << output;
}

// The script level: a configuration's script-security, whatever its level, is overridden by the
// engine's own --script-security 1 after the configuration. Shown with a static-key
// configuration that OpenVPN brings up alone (no server) and that asks to run a script: OpenVPN
// runs it, and says the level may allow scripts, only when nothing follows the configuration;
// with the engine's order it refuses the script and ends.
TEST(ScriptSecurity, TheEnginesLevelAfterTheConfigurationWins) {
    REQUIRE_NET_ADMIN();
    REQUIRE_OPENVPN();
    TempDir dir("scriptlevel");
    const std::string key = dir.file("static.key");
    ASSERT_EQ(0, run(std::string(kOpenVpn) + " --genkey secret " + shellQuote(key)));
    for (const char* level : {"2", "3"}) {
        for (const bool engineOrder : {true, false}) {
            const std::string marker =
                dir.file(std::string("ran-") + level + (engineOrder ? "-engine" : "-alone"));
            const std::string script = marker + ".sh";
            writeFile(script, "#!/bin/sh\ntouch '" + marker + "'\n", 0755);
            const std::string path = dir.file("level.ovpn");
            writeFile(path, std::string("dev null\nremote 10.1.1.1\ncipher AES-256-CBC\nverb 3\n") +
                                "script-security " + level + "\nup " + script + "\n<secret>\n" +
                                readFile(key) + "</secret>\n");
            std::vector<std::string> argv = {kOpenVpn, "--config", path};
            if (engineOrder) {
                argv.insert(argv.end(), {"--script-security", "1", "--auth-retry", "interact"});
            }
            NetNamespace ns("qgl");
            ChildProcess openvpn;
            openvpn.start(argv, dir.file("level.log"), &ns);
            // Past the up script: the link is set up, or OpenVPN gave up on the refused script.
            EXPECT_TRUE(eventually(
                [&] {
                    const std::string output = openvpn.output();
                    return output.find("link remote") != std::string::npos ||
                           output.find("Exiting due to fatal error") != std::string::npos;
                },
                std::chrono::seconds(20)))
                << openvpn.output();
            openvpn.stop();
            const std::string output = openvpn.output();
            const bool mayRunScripts =
                output.find("script-security setting may allow") != std::string::npos;
            const bool ran = ::access(marker.c_str(), F_OK) == 0;
            EXPECT_EQ(!engineOrder, mayRunScripts) << level << "\n" << output;
            EXPECT_EQ(!engineOrder, ran) << level << "\n" << output;
        }
    }
}

}  // namespace
