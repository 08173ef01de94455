// The configuration gate alone: hostile lines in every form OpenVPN reads a configuration file,
// each with the option name it must be refused under, and real provider configurations that
// must pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gate/ConfigCheck.h"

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
        {"quoted script-security, then a quoted up", "\"script-security\" 2\n\"up\" /tmp/x.sh\n",
         "up"},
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
        {"forward compatible, then config", "setenv FORWARD_COMPATIBLE 1\nconfig /tmp/x\n",
         "config"},
        {"forward compatible lower case", "setenv forward_compatible 1\n", "setenv"},
        {"setenv OPT", "setenv OPT up\n", "setenv"},
        {"setenv of the loader", "setenv LD_PRELOAD /tmp/x.so\n", "setenv"},
        {"setenv with extra words", "setenv CLIENT_CERT 0 1\n", "setenv"},
        {"setenv push peer info with a value", "setenv PUSH_PEER_INFO 1\n", "setenv"},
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
        {"dh block in a connection",
         "<connection>\nremote a 1194\n<dh>\n" + kPem + "</dh>\n</connection>\n", "dh"},
        {"http-proxy-user-pass path", "http-proxy-user-pass /etc/shadow\n", "http-proxy-user-pass"},
        // A later inline block of the same option replaces a file line; nothing else does.
        {"block, then the file OpenVPN keeps", "<ca>\n" + kPem + "</ca>\nca /etc/shadow\n", "ca"},
        {"file, block, then the file OpenVPN keeps",
         "ca /etc/ssl/ca.crt\n<ca>\n" + kPem + "</ca>\nca /etc/shadow\n", "ca"},
        {"file, then a block of another option",
         "tls-auth /etc/shadow 1\n<tls-crypt>\nx\n</tls-crypt>\n", "tls-auth"},
        {"file, then the block's tag inside another block",
         "ca /etc/shadow\n<cert>\n<ca>\n</cert>\n</ca>\n", "ca"},
        {"file, then a block without its end", "ca /etc/shadow\n<ca>\n" + kPem, "ca"},
        {"file, then a block in a connection",
         "tls-auth /etc/shadow 1\n<connection>\nremote a 1194\n<tls-auth>\nx\n</tls-auth>\n"
         "</connection>\n",
         "tls-auth"},
        {"file in a connection, then a block outside it",
         "<connection>\nremote a 1194\ntls-auth /etc/shadow 1\n</connection>\n<tls-auth>\nx\n"
         "</tls-auth>\n",
         "tls-auth"},
        {"crl-verify directory, then a block",
         "crl-verify /etc dir\n<crl-verify>\n/etc\n</crl-verify>\n", "crl-verify"},
        {"tls-auth with a bad direction, then a block",
         "tls-auth /etc/shadow 2\n<tls-auth>\nx\n</tls-auth>\n", "tls-auth"},
        {"tls-crypt-v2 with a bad word, then a block",
         "tls-crypt-v2 /etc/shadow x\n<tls-crypt-v2>\nx\n</tls-crypt-v2>\n", "tls-crypt-v2"},
        {"file with too many words, then a block", "ca /etc/shadow x\n<ca>\n" + kPem + "</ca>\n",
         "ca"},
        {"peer-fingerprint path, then a block",
         "peer-fingerprint /etc/shadow\n<peer-fingerprint>\nx\n</peer-fingerprint>\n",
         "peer-fingerprint"},
        {"auth-user-pass file, then a block",
         "auth-user-pass /etc/shadow\n<auth-user-pass>\nu\np\n</auth-user-pass>\n",
         "auth-user-pass"},
        {"dh path, then a block", "dh /etc/shadow\n<dh>\n" + kPem + "</dh>\n", "dh"},
        {"askpass", "askpass /etc/shadow\n", "askpass"},
        {"auth-user-pass file", "auth-user-pass /etc/shadow\n", "auth-user-pass"},
        // A later line without a file replaces a credentials file line; nothing else does.
        {"asked for, then the file OpenVPN keeps", "auth-user-pass\nauth-user-pass /etc/shadow\n",
         "auth-user-pass"},
        {"file, asked for, then the file OpenVPN keeps",
         "auth-user-pass /etc/ssl/a\nauth-user-pass\nauth-user-pass /etc/shadow\n",
         "auth-user-pass"},
        {"file of two words, then asked for", "auth-user-pass /etc/shadow x\nauth-user-pass\n",
         "auth-user-pass"},
        {"file, then asked for in a connection",
         "auth-user-pass /etc/shadow\n<connection>\nremote a 1194\nauth-user-pass\n"
         "</connection>\n",
         "auth-user-pass"},
        {"file, then asked for inside a block",
         "auth-user-pass /etc/shadow\n<ca>\nauth-user-pass\n</ca>\n", "auth-user-pass"},
        {"file, then asked for under another name", "auth-user-pass /etc/shadow\nauth-user-passx\n",
         "auth-user-pass"},
        {"file, then setenv opt alone", "auth-user-pass /etc/shadow\nsetenv opt\n",
         "auth-user-pass"},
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
        {"user without a name", "user\n", "user"},
        {"group with two names", "group nogroup wheel\n", "group"},
        {"user as a block", "<user>\nnobody\n</user>\n", "user"},
        {"user in a connection", "<connection>\nremote a 1194\nuser nobody\n</connection>\n",
         "user"},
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
        {"script-security 3", "client\nscript-security 3 system\n", "script-security"},
        {"script-security without level", "client\nscript-security\n", "script-security"},
        {"script-security with text after the level", "script-security 1x\n", "script-security"},
        // setenv opt NAME is option NAME, also nested; the names OpenVPN sends to the server.
        {"setenv opt quoted log", "setenv opt \"log\" /tmp/x.log\n", "log"},
        {"setenv opt setenv opt up", "setenv opt setenv opt up /tmp/x.sh\n", "up"},
        {"setenv opt setenv of the loader", "setenv opt setenv LD_PRELOAD /tmp/x.so\n", "setenv"},
        {"setenv opt plugin in a connection",
         "<connection>\nremote a 1194\nsetenv opt plugin /tmp/x.so\n</connection>\n", "plugin"},
        {"setenv opt of a double-dashed name", "setenv opt --up /tmp/x.sh\n", "--up"},
        {"setenv opt of a block", "setenv opt <ca>\n", "<ca>"},
        {"setenv opt of a Windows option with a word", "setenv opt block-outside-dns x\n",
         "block-outside-dns"},
        {"setenv UV without a name", "setenv UV_ 1\n", "setenv"},
        {"setenv UV with a dash", "setenv UV_A-B 1\n", "setenv"},
        {"setenv UV lower-case prefix", "setenv uv_a 1\n", "setenv"},
        {"setenv forward compatible 2", "setenv FORWARD_COMPATIBLE 2\n", "setenv"},
        {"setenv PATH", "setenv PATH /tmp\n", "setenv"},
        {"setenv generic config", "setenv GENERIC_CONFIG 1\n", "setenv"},
        {"setenv of a name OpenVPN sends to the server", "setenv IV_SSO openurl\n", "setenv"},
        {"setenv of the GUI version", "setenv IV_GUI_VER x\n", "setenv"},
        {"setenv of a name holding an equals sign", "setenv IV_GUI_VER=x y\n", "setenv"},
        {"setenv of the server poll timeout", "setenv SERVER_POLL_TIMEOUT 5\n", "setenv"},
        {"setenv of the random host name", "setenv REMOTE_RANDOM_HOSTNAME\n", "setenv"},
        {"setenv of another case of opt", "setenv Opt up\n", "setenv"},
        {"setenv of another case of a name OpenVPN reads", "setenv Push_Peer_Info\n", "setenv"},
        {"setenv of another case of a name sent to the server", "setenv iv_sso openurl\n",
         "setenv"},
        {"setenv of the loader's library path", "setenv LD_LIBRARY_PATH /tmp\n", "setenv"},
        {"setenv of the C library's converters", "setenv GCONV_PATH /tmp\n", "setenv"},
        {"setenv of a name with a dash", "setenv FRIENDLY-NAME x\n", "setenv"},
        {"setenv of a name starting with a digit", "setenv 1NAME x\n", "setenv"},
        {"setenv of an empty name", "setenv \"\" x\n", "setenv"},
        {"ignore-unknown-option lets nothing through", "ignore-unknown-option up\nup /tmp/x.sh\n",
         "up"},
        // The arguments of the options real configurations use.
        {"peer-fingerprint short", "peer-fingerprint AD:B0:95\n", "peer-fingerprint"},
        {"peer-fingerprint path of a fingerprint's length",
         "peer-fingerprint /" + std::string(94, 'a') + "\n", "peer-fingerprint"},
        {"peer-fingerprint two words",
         "peer-fingerprint " + repeated("AD:", 31) + "AD /etc/shadow\n", "peer-fingerprint"},
        {"dev-type tap", "dev-type tap\n", "dev-type"},
        {"dev-type null", "dev-type null\n", "dev-type"},
        {"route-method netsh", "route-method netsh\n", "route-method"},
        {"script-security with a sign", "script-security -1\n", "script-security"},
        {"ping-exit with a unit", "ping-exit 60s\n", "ping-exit"},
        {"route-delay three numbers", "route-delay 2 10 3\n", "route-delay"},
        {"replay-window with a word", "replay-window 64 x\n", "replay-window"},
        {"inactive with a path", "inactive /tmp/x\n", "inactive"},
        {"txqueuelen negative", "txqueuelen -1\n", "txqueuelen"},
        {"remap-usr1 of another signal", "remap-usr1 SIGUSR2\n", "remap-usr1"},
        {"remap-usr1 in lower case", "remap-usr1 sighup\n", "remap-usr1"},
        {"remap-usr1 by number", "remap-usr1 1\n", "remap-usr1"},
        {"remap-usr1 without a signal", "remap-usr1\n", "remap-usr1"},
        {"remap-usr1 in a connection",
         "<connection>\nremote a 1194\nremap-usr1 SIGHUP\n</connection>\n", "remap-usr1"},
        {"ten digits with a unit", "reneg-bytes 1073741824b\n", "reneg-bytes"},
        {"ten digits with a sign", "route-metric +2147483647\n", "route-metric"},
        {"ifconfig-ipv6 with a path", "ifconfig-ipv6 /etc/shadow fd00::1\n", "ifconfig-ipv6"},
        {"block-outside-dns with a word", "block-outside-dns x\n", "block-outside-dns"},
        {"register-dns with a word", "register-dns /tmp/x\n", "register-dns"},
        {"auth-retry stdin", "auth-retry stdin\n", "auth-retry"},
        {"tls-cert-profile unknown", "tls-cert-profile x\n", "tls-cert-profile"},
        {"push with two words", "push route 10.0.0.0\n", "push"},
        {"down-pre with a script", "down-pre /tmp/x.sh\n", "down-pre"},
        {"ns-cert-type a path", "ns-cert-type /tmp/x\n", "ns-cert-type"},
        {"remote-cert-ku a path", "remote-cert-ku /etc/shadow\n", "remote-cert-ku"},
        {"Windows-only option not ignored elsewhere", "ip-win32 dynamic\n", "ip-win32"},
        // OpenVPN 2.6 reads a static challenge as a text and an echo flag, no format word.
        {"static-challenge with a format word", "static-challenge \"Code\" 1 scrv1\n",
         "static-challenge"},
        {"static-challenge with the concat word", "static-challenge \"Code\" 1 concat\n",
         "static-challenge"},
        {"static-challenge without its flag", "static-challenge \"Code\"\n", "static-challenge"},
        {"static-challenge with a word for a flag", "static-challenge \"Code\" yes\n",
         "static-challenge"},
        // The proxy request's options, as OpenVPN 2.6 reads them.
        {"http-proxy-option another version", "http-proxy-option VERSION 2\n", "http-proxy-option"},
        {"http-proxy-option lower-case type", "http-proxy-option version 1.1\n",
         "http-proxy-option"},
        {"http-proxy-option unknown type", "http-proxy-option X-Proxy-Flag some-flags\n",
         "http-proxy-option"},
        {"http-proxy-option type alone", "http-proxy-option AGENT\n", "http-proxy-option"},
        {"http-proxy-option agent of two words", "http-proxy-option AGENT a b\n",
         "http-proxy-option"},
        {"http-proxy-option agent with a control character",
         "http-proxy-option AGENT \"a\x1b[2Jb\"\n", "http-proxy-option"},
        {"http-proxy-option header name with a colon", "http-proxy-option CUSTOM-HEADER X: b\n",
         "http-proxy-option"},
        {"http-proxy-option header with a carriage return",
         "http-proxy-option CUSTOM-HEADER X-A \"b\rInjected: c\"\n", "http-proxy-option"},
        {"http-proxy-option header of four words", "http-proxy-option CUSTOM-HEADER X-A b c\n",
         "http-proxy-option"},
        {"allow-pull-fqdn with a word", "allow-pull-fqdn yes\n", "allow-pull-fqdn"},
        // The daemon's own mark lets OpenVPN's sockets past the kill switch: a configuration's
        // mark would give any socket of OpenVPN's that way, or take it from them.
        {"mark", "mark 29045\n", "mark"},
        {"route-gateway a name", "route-gateway vpn.example.net\n", "route-gateway"},
        {"route-gateway out of range", "route-gateway 10.8.0.256\n", "route-gateway"},
        {"route-gateway IPv6", "route-gateway fd00::1\n", "route-gateway"},
        {"route-gateway two words", "route-gateway 10.8.0.1 10.8.0.2\n", "route-gateway"},
        {"route-gateway in a connection",
         "<connection>\nremote a 1194\nroute-gateway 10.8.0.1\n</connection>\n", "route-gateway"},
        {"lport of the host's own services", "lport 53\n", "lport"},
        {"lport 0 written twice", "lport 00\n", "lport"},
        {"lport 1023", "lport 1023\n", "lport"},
        {"lport beyond ports", "lport 65536\n", "lport"},
        {"lport a service name", "lport openvpn\n", "lport"},
        {"lport with a sign", "lport -1194\n", "lport"},
        {"lport with a leading zero", "lport 01194\n", "lport"},
        {"lport with a unit", "lport 1194x\n", "lport"},
        {"local a path", "local /etc/passwd\n", "local"},
        {"local with a port", "local 10.1.1.2 1194\n", "local"},
        {"local with a space", "local \"a b\"\n", "local"},
        // Options OpenVPN 2.6 itself rejects.
        {"keysize", "keysize 256\n", "keysize"},
        {"key-method", "key-method 2\n", "key-method"},
        {"client-cert-not-required", "client-cert-not-required\n", "client-cert-not-required"},
        // A configuration of nothing but comments and blank lines.
        {"empty configuration", "", "no options"},
        {"comments and blank lines only", "# up /tmp/x.sh\n\n  ; client\n\r\n", "no options"},
        {"byte-order mark only", kBom + "\n", "no options"},
        {"only options left out of what OpenVPN gets", "user nobody\n--group nogroup\n",
         "no options"},
        // Unknown, misspelt, server-only and malformed options.
        {"unknown", "frobnicate\n", "frobnicate"},
        {"misspelt remote", "remot vpn.example.net 1194\n", "remot"},
        {"upper-case client", "Client\n", "Client"},
        {"server", "server 10.8.0.0 255.255.255.0\n", "server"},
        {"mode server", "mode server\n", "mode"},
        {"tcp server protocol", "proto tcp-server\n", "proto"},
        {"remote with a server protocol", "remote vpn.example.net 1194 tcp-server\n", "remote"},
        {"device node path", "dev-node /dev/sda\n", "dev-node"},
        {"device named like another interface", "dev eth0\n", "dev"},
        {"client with a word", "client extra\n", "client"},
        {"push-peer-info with a word", "push-peer-info x\n", "push-peer-info"},
        {"echo to the management client", "echo forged\n", "echo"},
        {"remote without a host", "remote\n", "remote"},
        // Comments hide what follows them on their line, nothing more.
        {"comment after an option", "client # up /tmp/x.sh\n", ""},
        {"semicolon comment", "client\n; up /tmp/x.sh\n", ""},
        {"escaped comment sign still a comment", "client\n\\# up /tmp/x.sh\n", ""},
        {"comment ends at the line end", "verb 3 # comment \\\nup /tmp/x.sh\n", "up"},
        {"comment sign inside a word", "verb#3 up\n", "verb#3"},
        // OpenVPN's line length and word count.
        {"longest line", "client\n#" + std::string(253, 'x') + "\n", ""},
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

// One row per option or form real configurations use, each after a minimal client.
std::vector<GateCase> acceptedOptionCases() {
    const std::string fingerprint = repeated("AD:B0:", 15) + "AD:B0";
    std::vector<GateCase> cases;
    for (const std::string& line :
         std::vector<std::string>{"route-delay",
                                  "route-delay 2",
                                  "route-delay 2 10",
                                  "fast-io",
                                  "script-security 2",
                                  "script-security 3",
                                  "persist-remote-ip",
                                  "persist-local-ip",
                                  "route-method exe",
                                  "route-method ipapi",
                                  "tun-mtu-extra 32",
                                  "dev-type tun",
                                  "hand-window 60",
                                  "push-peer-info",
                                  "route-metric 5",
                                  "setenv FORWARD_COMPATIBLE 1",
                                  "setenv opt block-outside-dns",
                                  "ping-exit 60",
                                  "remote-random-hostname",
                                  "setenv PUSH_PEER_INFO",
                                  "setenv UV_ID 0f3a9c",
                                  "setenv UV_SITE_2",
                                  "setenv CLIENT_CERT 0",
                                  "tls-timeout 5",
                                  "peer-fingerprint " + fingerprint,
                                  "auth-retry interact",
                                  "auth-retry none",
                                  "inactive 3600",
                                  "inactive 3600 100000",
                                  "passtos",
                                  "replay-window 128",
                                  "replay-window 128 15",
                                  "reneg-bytes 1000000",
                                  "reneg-pkts 100000",
                                  "tran-window 3600",
                                  "tls-exit",
                                  "comp-noadapt",
                                  "down-pre",
                                  "txqueuelen 500",
                                  "ifconfig-ipv6 fd00:8::2/64 fd00:8::1",
                                  "push \"route 10.0.0.0 255.0.0.0\"",
                                  "max-routes 150",
                                  "max-routes",
                                  "http-proxy-retry",
                                  "tun-ipv6",
                                  "topology subnet",
                                  "disable-occ",
                                  "link-mtu 1500",
                                  "mtu-disc maybe",
                                  "tls-cert-profile preferred",
                                  "tls-groups X25519:prime256v1",
                                  "ecdh-curve secp384r1",
                                  "remote-cert-ku 80 08 88",
                                  "remote-cert-eku \"TLS Web Server Authentication\"",
                                  "redirect-private def1",
                                  "block-ipv6",
                                  "ifconfig-nowarn",
                                  "block-outside-dns",
                                  "--block-outside-dns",
                                  "\"block-outside-dns\"",
                                  "register-dns",
                                  "setenv opt register-dns",
                                  "setenv opt tls-version-min 1.0 or-highest",
                                  "setenv opt verb 3",
                                  "setenv opt setenv opt verb 3",
                                  "setenv opt setenv PUSH_PEER_INFO",
                                  "setenv opt setenv opt setenv opt route-metric 5",
                                  "static-challenge \"Enter your code\" 0",
                                  "http-proxy-option VERSION 1.1",
                                  "http-proxy-option VERSION 1.0",
                                  "http-proxy-option AGENT \"Mozilla/5.0 (X11; Linux)\"",
                                  "http-proxy-option CUSTOM-HEADER X-Forwarded-For 10.0.0.1",
                                  "http-proxy-option CUSTOM-HEADER \"X-Token\" \"a b: c\"",
                                  "http-proxy-option CUSTOM-HEADER X-Flag",
                                  "http-proxy-option EXT1 Host vpn.example.net",
                                  "http-proxy-option EXT2 X-Flag",
                                  "allow-pull-fqdn",
                                  "route-gateway 10.8.0.1",
                                  "route-gateway dhcp",
                                  "lport 1194",
                                  "lport 0",
                                  "reneg-bytes 1073741824",
                                  "reneg-pkts 3000000000",
                                  "inactive 3600 3000000000",
                                  "inactive 99999999999 99999999999999999999",
                                  "route-metric 2147483647",
                                  "txqueuelen 2147483648",
                                  "hand-window 99999999999",
                                  "ping-exit 1000000000",
                                  "route-delay 4294967296 10",
                                  "setenv FRIENDLY_NAME \"Office VPN\"",
                                  "setenv UVX 1",
                                  "setenv friendly_name",
                                  "setenv opt setenv FRIENDLY_NAME office",
                                  "lport 1024",
                                  "lport 65535",
                                  "local 10.1.1.2",
                                  "local vpn.example.net",
                                  "local fd00::2",
                                  "user nobody",
                                  "group nogroup",
                                  "--user nobody",
                                  "\"group\" 'nogroup'",
                                  "setenv opt user nobody",
                                  "setenv opt setenv opt group nogroup",
                                  "remap-usr1 SIGHUP",
                                  "remap-usr1 SIGTERM",
                                  "auth-user-pass /etc/shadow\nauth-user-pass",
                                  "auth-user-pass /etc/shadow\nsetenv opt auth-user-pass",
                                  "--auth-user-pass /etc/shadow\nverb 3\n\"auth-user-pass\"",
                                  "<dh>\n" + kPem + "</dh>"}) {
        cases.push_back({line, "client\n" + line + "\n", ""});
    }
    const std::string key = "x\n";
    for (const std::string& replaced :
         {"ca /etc/shadow\n" + block("ca", kPem),
          "tls-auth /etc/shadow 1\n" + block("tls-auth", key),
          "tls-auth /etc/shadow\n" + block("tls-auth", key),
          "setenv opt tls-crypt /etc/shadow\n" + block("tls-crypt", key),
          "--cert a.crt\nkey a.key\ncert b.crt\n" + block("cert", kPem) + block("key", kKey),
          "tls-crypt-v2 /etc/shadow force-cookie\n" + block("tls-crypt-v2", key),
          "crl-verify /etc/shadow\n" + block("crl-verify", kPem),
          "extra-certs /etc/shadow\n" + block("extra-certs", kPem),
          "pkcs12 /etc/shadow\n" + block("pkcs12", key),
          "secret /etc/shadow 0\n" + block("secret", key),
          "http-proxy-user-pass /etc/shadow\n" + block("http-proxy-user-pass", "u\np\n"),
          "<connection>\nremote a 1194\ntls-auth /etc/shadow 1\n" + block("tls-auth", key) +
              "</connection>\n"}) {
        cases.push_back({"file line, then a block: " + replaced, "client\n" + replaced, ""});
    }
    cases.push_back({"connection options",
                     "client\n<connection>\nremote a.example.net 1194\ntun-mtu-extra 32\n"
                     "link-mtu 1500\nmtu-disc no\nsetenv opt float\n</connection>\n",
                     ""});
    cases.push_back({"local socket and proxy options in a connection",
                     "client\n<connection>\nremote a.example.net 443\nproto tcp-client\n"
                     "http-proxy proxy.example.net 3128\nhttp-proxy-option VERSION 1.1\n"
                     "lport 40000\nlocal 10.1.1.2\n</connection>\n",
                     ""});
    return cases;
}

class AcceptedOptions : public ::testing::TestWithParam<GateCase> {};

TEST_P(AcceptedOptions, Pass) {
    EXPECT_EQ(GetParam().refused, refusedOption(GetParam().config)) << GetParam().config;
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedOptions, ::testing::ValuesIn(acceptedOptionCases()));

// Every refusal is found, each with its line and what to do, the gate reading on after each.
TEST(RefusalReasons, EveryRefusedOptionWithItsLineAndWhatToDo) {
    const std::string config =
        "client\n"                                                    // 1
        "dev tun\n"                                                   // 2
        "ca /etc/openvpn/ca.crt\n"                                    // 3
        "tls-auth ta.key 1\n"                                         // 4
        "auth-user-pass /etc/openvpn/login.txt\n"                     // 5
        "script-security 2\n"                                         // 6
        "up /etc/openvpn/update-resolv-conf\n"                        // 7
        "setenv opt down /etc/openvpn/update-resolv-conf\n"           // 8
        "keysize 256\n"                                               // 9
        "frobnicate\n"                                                // 10
        "http-proxy proxy.example.net 3128 /etc/proxy.txt\n"          // 11
        "dev-type tap\n"                                              // 12
        "<connection>\nremote a 1194\nauth-nocache\n</connection>\n"  // 13-16
        "config other.ovpn\n"                                         // 17
        "<auth-user-pass>\nuser\npass\n</auth-user-pass>\n"           // 18-21
        "'unterminated\n"                                             // 22
        "<remote>\nvpn.example.net\n</remote>\n"                      // 23-25
        "log /tmp/openvpn.log\n"                                      // 26
        "daemon\n"                                                    // 27
        "management 127.0.0.1 7505\n"                                 // 28
        "providers legacy default\n"                                  // 29
        "plugin /tmp/x.so\n"                                          // 30
        "crl-verify /etc/crl dir\n<crl-verify>\nx\n</crl-verify>\n"   // 31-34
        "key client.key\n<key>\nx\n</key>\n";                         // 35-38
    const ConfigReview review = reviewConfig(config);
    std::vector<std::string> told;
    for (const Refusal& refusal : review.refusals) {
        told.push_back(describeRefusal(refusal));
    }
    const std::vector<std::string> expected = {
        "Configuration refused at line 3: option \"ca\": give the file's content inline as "
        "<ca>...</ca>",
        "Configuration refused at line 4: option \"tls-auth\": give the file's content inline as "
        "<tls-auth>...</tls-auth> and add key-direction 1",
        "Configuration refused at line 5: option \"auth-user-pass\": remove the file name: the "
        "credentials come from connectOpenVPN",
        "Configuration refused at line 7: option \"up\": remove it: the daemon runs no scripts "
        "and writes no files for a configuration",
        "Configuration refused at line 8: option \"down\": remove it: the daemon runs no scripts "
        "and writes no files for a configuration",
        "Configuration refused at line 9: option \"keysize\": remove it: OpenVPN 2.6 no longer "
        "accepts it",
        "Configuration refused at line 10: option \"frobnicate\": remove it: the daemon starts "
        "only client options known to be safe",
        "Configuration refused at line 11: option \"http-proxy\": write auto in place of the file "
        "name and give the file's content inline as "
        "<http-proxy-user-pass>...</http-proxy-user-pass>",
        "Configuration refused at line 12: option \"dev-type\": its arguments are not accepted: "
        "dev-type takes tun",
        "Configuration refused at line 15: option \"auth-nocache\": move it out of the "
        "<connection> block",
        "Configuration refused at line 17: option \"config\": copy the other file's options into "
        "this configuration instead",
        "Configuration refused at line 18: option \"auth-user-pass\": remove the block: the "
        "credentials come from connectOpenVPN",
        "Configuration refused at line 22: unreadable line: OpenVPN cannot read it: close every "
        "quote, and write a backslash only before another backslash, a double quote or a space",
        "Configuration refused at line 23: option \"remote\": write it as an option line, not as "
        "an inline block",
        "Configuration refused at line 26: option \"log\": remove it: the daemon runs no scripts "
        "and writes no files for a configuration",
        "Configuration refused at line 27: option \"daemon\": remove it: it would detach OpenVPN "
        "into the background, out of reach of the daemon, which starts, watches and stops it",
        "Configuration refused at line 28: option \"management\": remove it: the daemon controls "
        "OpenVPN through a management interface of its own, which OpenVPN gets on its command "
        "line",
        "Configuration refused at line 29: option \"providers\": remove it: it loads OpenSSL "
        "provider modules, named or by path, code of the configuration's choosing, into OpenVPN, "
        "which runs as root",
        "Configuration refused at line 30: option \"plugin\": remove it: it loads code of the "
        "configuration's choosing into OpenVPN, which runs as root",
        "Configuration refused at line 31: option \"crl-verify\": remove the line: the "
        "<crl-verify> block after it takes its place",
    };
    EXPECT_EQ(expected, told);
    EXPECT_EQ("ca", refusedOption(config));
}

TEST(RefusalReasons, TextsOpenVpnCannotReadAndEmptyConfigurations) {
    const std::string longLine = "verb 3" + std::string(260, ' ') + "\n";
    struct Case {
        std::string config;
        std::vector<std::string> told;
    };
    const std::vector<Case> cases = {
        {"",
         {"Configuration refused: no options: the configuration holds only comments and "
          "blank lines"}},
        {"# only a comment\n\n",
         {"Configuration refused: no options: the configuration holds only comments and blank "
          "lines"}},
        {"client\n" + longLine + "up x\n" + longLine,
         {"Configuration refused at line 2: line too long: OpenVPN reads at most 254 characters a "
          "line: shorten the line",
          "Configuration refused at line 4: line too long: OpenVPN reads at most 254 characters a "
          "line: shorten the line"}},
        {std::string("client\nverb\0 3\n", 14),
         {"Configuration refused at line 2: NUL byte: remove the NUL byte: OpenVPN cannot read "
          "past it"}},
        {"client\nup x\n<ca>\nAAAA\n",
         {"Configuration refused at line 2: option \"up\": remove it: the daemon runs no scripts "
          "and writes no files for a configuration",
          "Configuration refused at line 3: inline block without its end: end the block with its "
          "end tag at the start of a line"}},
        {"client\n\"\" x\n\"\x1b[2J\" x\n",
         {"Configuration refused at line 2: empty option name: an option's name cannot be empty",
          "Configuration refused at line 3: unprintable option name: remove the control "
          "characters (a byte-order mark may only start the first line)"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> told;
        for (const Refusal& refusal : reviewConfig(c.config).refusals) {
            told.push_back(describeRefusal(refusal));
        }
        EXPECT_EQ(c.told, told) << c.config;
    }
}

TEST(RefusalReasons, ManyRefusalsEndWithOneThatSaysTheRestWasNotRead) {
    const ConfigReview review = reviewConfig("client\n" + repeated("up x\n", 200));
    ASSERT_EQ(kMostRefusals, review.refusals.size());
    EXPECT_EQ("up", review.refusals[kMostRefusals - 2].option);
    EXPECT_EQ(kMostRefusals, review.refusals[kMostRefusals - 2].line);
    EXPECT_EQ(
        "Configuration refused at line 65: too many refusals: the rest of the configuration "
        "was not read: mend the lines above first",
        describeRefusal(review.refusals.back()));
}

// OpenVPN elsewhere than on Windows stops on the Windows-only options unless told to ignore them
// first; nothing else of the text changes.
TEST(WindowsOnlyOptions, OpenVpnIsToldToIgnoreThemOnlyWhenTheConfigurationHasThem) {
    const std::string ignore = "ignore-unknown-option block-outside-dns register-dns\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"client\nblock-outside-dns\n", ignore + "client\nblock-outside-dns\n"},
        {"client\nsetenv opt block-outside-dns\n",
         ignore + "client\nsetenv opt block-outside-dns\n"},
        {kBom + "client\r\n--register-dns\r\n", ignore + "client\r\n--register-dns\r\n"},
        {kBom + "client\n", kBom + "client\n"},
        {"client\n# block-outside-dns\n", "client\n# block-outside-dns\n"},
        {"client\n<ca>\nblock-outside-dns\n</ca>\n", "client\n<ca>\nblock-outside-dns\n</ca>\n"},
    };
    for (const auto& c : cases) {
        const ConfigReview review = reviewConfig(c.first);
        ASSERT_TRUE(review.refusals.empty()) << c.first;
        EXPECT_EQ(c.second, openVpnText(c.first, review)) << c.first;
        // The text OpenVPN gets passes the gate as well.
        EXPECT_TRUE(reviewConfig(openVpnText(c.first, review)).refusals.empty()) << c.first;
    }
}

// The text OpenVPN gets leaves every user and group line out, in each form the gate reads, and
// keeps every other line where it was; the notice names each left-out line.
TEST(LeftOutOptions, UserAndGroupLinesAreEmptiedInWhatOpenVpnGets) {
    const struct {
        std::string config;
        std::string forOpenVpn;
        std::vector<std::string> told;  // the notices, shortened to line and option
    } cases[] = {
        {"client\nuser nobody\ngroup nogroup\nverb 3\n",
         "client\n\n\nverb 3\n",
         {"2 user", "3 group"}},
        {kBom + "user nobody\r\nclient\r\n--group nogroup\r\n",
         "\nclient\r\n\n",
         {"1 user", "3 group"}},
        {"client\n  'user' \"nobody\" # drops root\nsetenv opt group nogroup",
         "client\n\n",
         {"2 user", "3 group"}},
        {"client\nsetenv opt setenv opt user nobody\nblock-outside-dns\n<ca>\nuser x\n</ca>\n",
         "ignore-unknown-option block-outside-dns register-dns\nclient\n\nblock-outside-dns\n"
         "<ca>\nuser x\n</ca>\n",
         {"2 user"}},
        {"client\n# user nobody\n", "client\n# user nobody\n", {}},
    };
    for (const auto& c : cases) {
        const ConfigReview review = reviewConfig(c.config);
        ASSERT_TRUE(review.refusals.empty()) << c.config;
        std::vector<std::string> told;
        for (const LeftOut& leftOut : review.leftOut) {
            told.push_back(std::to_string(leftOut.line) + " " + leftOut.option);
        }
        EXPECT_EQ(c.told, told) << c.config;
        const std::string text = openVpnText(c.config, review);
        EXPECT_EQ(c.forOpenVpn, text) << c.config;
        // What OpenVPN gets passes the gate with nothing more to leave out.
        const ConfigReview again = reviewConfig(text);
        EXPECT_TRUE(again.refusals.empty()) << text;
        EXPECT_TRUE(again.leftOut.empty()) << text;
    }
    EXPECT_EQ(
        "Configuration line 2: option \"user\" left out: OpenVPN keeps running as root, which it "
        "needs to put the host's network back when the tunnel ends",
        describeLeftOut(reviewConfig("client\nuser nobody\n").leftOut.at(0)));
    // Nothing is left out of a configuration that is refused.
    EXPECT_TRUE(reviewConfig("user nobody\nup /tmp/x.sh\n").leftOut.empty());
}

}  // namespace
