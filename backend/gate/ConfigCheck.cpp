#include "gate/ConfigCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Utilities.h"

namespace {

using Words = std::vector<std::string>;
using Lines = std::vector<std::string_view>;

// OpenVPN reads a configuration file line by line into a buffer of 256 bytes, line end
// included: a longer line is a fatal error at the top level and is read in pieces inside an
// inline block. Every line of 255 bytes or more is refused, so that each line here is one there.
constexpr std::size_t kLongestLine = 254;
// The words OpenVPN keeps of one line (the rest of the line is dropped) and the longest word.
constexpr std::size_t kMostWords = 16;
constexpr std::size_t kLongestWord = 256;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The refusals of a text OpenVPN could not read at all.
const char* const kNulByte = "NUL byte";
const char* const kLineTooLong = "line too long";
const char* const kUnreadableLine = "unreadable line";
const char* const kOpenBlock = "inline block without its end";
const char* const kEmptyName = "empty option name";
const char* const kUnprintableName = "unprintable option name";
const char* const kNoOptions = "no options";
const char* const kTooManyRefusals = "too many refusals";

// Where an option may stand: the configuration itself and the content of a <connection> block.
enum Place : unsigned { kFile = 1, kConnection = 2, kBoth = 3 };
// A line with arguments, or an inline block "<name>" whose content is the one argument.
enum class Form { Line, Block };

bool isOneOf(const std::string& word, std::initializer_list<std::string_view> values) {
    return std::find(values.begin(), values.end(), word) != values.end();
}

bool isProtocol(const std::string& word) {
    return isOneOf(word, {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client",
                          "tcp6-client"});
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A decimal number as OpenVPN 2.6 reads one with atoi or atoll: digits only, of any length. A
// value beyond the C integer wraps or stops at its limit there rather than being refused; the
// options that need a range check it themselves, and none reads it as anything but a number.
bool isNumber(const std::string& word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), isDigit);
}

bool protocol(const Words& args) { return isProtocol(args[0]); }
bool remote(const Words& args) { return args.size() < 3 || isProtocol(args[2]); }
bool tunDevice(const Words& args) {
    const std::string& name = args[0];
    return name.compare(0, 3, "tun") == 0 && name.size() <= 15 &&
           std::all_of(name.begin() + 3, name.end(), isDigit);
}
bool tunType(const Words& args) { return args[0] == "tun"; }
bool serverOrClient(const Words& args) { return isOneOf(args[0], {"server", "client"}); }
bool zeroOrOne(const Words& args) { return isOneOf(args[0], {"0", "1"}); }
bool numbers(const Words& args) { return std::all_of(args.begin(), args.end(), isNumber); }
bool filterAction(const Words& args) { return isOneOf(args[0], {"accept", "ignore", "reject"}); }
bool authRetry(const Words& args) { return isOneOf(args[0], {"none", "nointeract", "interact"}); }
bool routeMethod(const Words& args) { return isOneOf(args[0], {"adaptive", "ipapi", "exe"}); }
bool topology(const Words& args) { return isOneOf(args[0], {"net30", "p2p", "subnet"}); }
bool mtuDiscovery(const Words& args) { return isOneOf(args[0], {"no", "maybe", "yes"}); }
// The signals OpenVPN 2.6 takes for the restarts it makes itself.
bool remapSignal(const Words& args) { return isOneOf(args[0], {"SIGHUP", "SIGTERM"}); }
bool certProfile(const Words& args) {
    return isOneOf(args[0], {"insecure", "legacy", "preferred", "suiteb"});
}
bool hexWords(const Words& args) {
    return std::all_of(args.begin(), args.end(), [](const std::string& word) {
        return !word.empty() && std::all_of(word.begin(), word.end(), isHexDigit);
    });
}
// An IPv6 address, with or without "/bits": never a path or a name.
bool ipv6Addresses(const Words& args) {
    return std::all_of(args.begin(), args.end(), [](const std::string& word) {
        return word.find(':') != std::string::npos &&
               std::all_of(word.begin(), word.end(), [](char c) {
                   return isHexDigit(c) || c == ':' || c == '.' || c == '/';
               });
    });
}
// One SHA256 fingerprint, 32 hexadecimal pairs joined by colons, which OpenVPN reads as the
// fingerprint itself: it never names a file.
bool fingerprint(const Words& args) {
    const std::string& word = args[0];
    if (word.size() != 32 * 3 - 1) {
        return false;
    }
    for (std::size_t at = 0; at < word.size(); ++at) {
        if (at % 3 == 2 ? word[at] != ':' : !isHexDigit(word[at])) {
            return false;
        }
    }
    return true;
}
// The challenge text and whether the answer is echoed: OpenVPN 2.6 reads no format word.
bool staticChallenge(const Words& args) { return isOneOf(args[1], {"0", "1"}); }
// Printable ASCII, the space included: a word OpenVPN copies into a request line or header.
bool isPrintable(const std::string& word) {
    return std::all_of(word.begin(), word.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}
// What OpenVPN 2.6 adds to its request to an HTTP proxy: the HTTP version, the user agent, or a
// header (CUSTOM-HEADER, or EXT1 and EXT2 as older patched versions wrote it) with a name of
// token characters and, optionally, its content. None of them names a file.
bool httpProxyOption(const Words& args) {
    const std::string& type = args[0];
    if (type == "VERSION") {
        return args.size() == 2 && isOneOf(args[1], {"1.0", "1.1"});
    }
    if (type == "AGENT") {
        return args.size() == 2 && !args[1].empty() && isPrintable(args[1]);
    }
    if (!isOneOf(type, {"CUSTOM-HEADER", "EXT1", "EXT2"}) || args.size() < 2) {
        return false;
    }
    const std::string& name = args[1];
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
    return token && (args.size() == 2 || isPrintable(args[2]));
}
// An IPv4 address as inet_pton reads it, or "dhcp".
bool routeGateway(const Words& args) {
    in_addr address;
    return args[0] == "dhcp" || ::inet_pton(AF_INET, args[0].c_str(), &address) == 1;
}
// A port number a user could not bind without root is refused: the daemon's OpenVPN runs as
// root, and the gate gives a configuration no right its user lacks. Port 0 names no port: the
// system binds a free one of its own choice, as without lport.
constexpr long kFirstUnprivilegedPort = 1024;
bool localPort(const Words& args) {
    const std::string& port = args[0];
    if (port == "0") {
        return true;
    }
    DecimalForm form;
    form.leadingZero = false;
    long long number = 0;
    return parseDecimal(port, kFirstUnprivilegedPort, 65535, number, form);
}
// A host name or an IPv4 or IPv6 address, as a resolver reads it: letters, digits, dots, dashes,
// underscores and colons only, never a path.
bool localHost(const Words& args) {
    const std::string& host = args[0];
    return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
               c == '-' || c == '_' || c == ':';
    });
}
// The third argument is a credentials file unless it asks for the credentials ("auto").
bool httpProxy(const Words& args) {
    return args.size() < 3 || isOneOf(args[2], {"auto", "auto-nct"});
}
bool isNameCharacter(char c) {
    return isDigit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerCase(x) == lowerCase(y);
           });
}
// The variables OpenVPN 2.6 reads itself: "opt" (an option follows), the ones that set options or
// stop it, and the ones it sends to the server (with UV_ names).
const std::initializer_list<std::string_view> kOpenVpnVariables = {"opt",
                                                                   "REMOTE_RANDOM_HOSTNAME",
                                                                   "GENERIC_CONFIG",
                                                                   "PUSH_PEER_INFO",
                                                                   "SERVER_POLL_TIMEOUT",
                                                                   "FORWARD_COMPATIBLE",
                                                                   "IV_PLAT_VER",
                                                                   "IV_GUI_VER",
                                                                   "IV_SSO"};
// The variables the dynamic loader and the C library read in a program started with them (the
// ones they drop for a program that gains rights), and PATH: OpenVPN builds that set the tunnel
// up with ip, ifconfig or route give those root programs the variables of setenv.
const std::initializer_list<std::string_view> kProgramVariables = {
    "PATH",        "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES",
    "LOCALDOMAIN", "LOCPATH",    "NIS_PATH",    "NLSPATH",        "RESOLV_HOST_CONF",
    "RES_OPTIONS", "TMPDIR",     "TZDIR",       "MALLOC_TRACE"};
// A variable for the scripts and plugins OpenVPN starts, of which the gate lets none start: any
// name of letters, digits and underscores but those OpenVPN or a started program's loader reads.
// Of the variables OpenVPN reads, only FORWARD_COMPATIBLE 1, PUSH_PEER_INFO alone and UV_ names
// (sent to the server) pass; a name that differs from one of them in case only is refused as it.
bool setenvName(const Words& args) {
    const std::string& name = args[0];
    if (name == "FORWARD_COMPATIBLE") {
        return args.size() == 2 && args[1] == "1";
    }
    if (name == "PUSH_PEER_INFO") {
        return args.size() == 1;
    }
    if (name.compare(0, 3, "UV_") == 0) {
        return name.size() > 3 && std::all_of(name.begin() + 3, name.end(), isNameCharacter);
    }
    const bool openVpns =
        equalsIgnoringCase(name.substr(0, 3), "UV_") ||
        std::any_of(kOpenVpnVariables.begin(), kOpenVpnVariables.end(),
                    [&](std::string_view known) { return equalsIgnoringCase(name, known); });
    const bool programs = name.compare(0, 3, "LD_") == 0 ||
                          std::find(kProgramVariables.begin(), kProgramVariables.end(), name) !=
                              kProgramVariables.end();
    return !name.empty() && !isDigit(name[0]) &&
           std::all_of(name.begin(), name.end(), isNameCharacter) && !openVpns && !programs;
}

struct AllowedOption {
    std::string_view name;
    Form form;
    unsigned places;
    std::size_t fewestArgs;
    std::size_t mostArgs;
    bool (*argsAllowed)(const Words&);  // null: any words
    const char* why;  // why the option is safe in a root OpenVPN the caller configures
    const char* expects = nullptr;  // what argsAllowed asks of the arguments, for the user
};

constexpr std::size_t kMany = kMostWords - 1;

// Every option a configuration may hold; anything else is refused. A file-taking option stands
// only as an inline block, its content being the file. Options OpenVPN 2.6 on Linux reads as
// no-ops (with a warning) are listed too, since configurations written for older versions and
// other systems hold them.
const AllowedOption kAllowed[] = {
    // Role and device.
    {"client", Form::Line, kFile, 0, 0, nullptr, "shorthand for pull and tls-client"},
    {"pull", Form::Line, kFile, 0, 0, nullptr,
     "accepts the server's options, as filtered by OpenVPN"},
    {"tls-client", Form::Line, kFile, 0, 0, nullptr,
     "takes the client's part of the TLS handshake"},
    {"dev", Form::Line, kFile, 1, 1, tunDevice, "a tun device, created and removed by OpenVPN",
     "tun or tunN"},
    {"dev-type", Form::Line, kFile, 1, 1, tunType, "the device is a tun device", "tun"},
    {"topology", Form::Line, kFile, 1, 1, topology, "how the tun device's addresses are laid out",
     "net30, p2p or subnet"},
    {"persist-key", Form::Line, kFile, 0, 0, nullptr, "keeps keys in memory across restarts"},
    {"persist-tun", Form::Line, kFile, 0, 0, nullptr, "keeps the tun device across restarts"},
    {"persist-remote-ip", Form::Line, kFile, 0, 0, nullptr,
     "keeps the server's address across restarts"},
    {"persist-local-ip", Form::Line, kFile, 0, 0, nullptr,
     "keeps the local address across restarts"},
    {"txqueuelen", Form::Line, kFile, 1, 1, numbers, "the tun device's queue length", "a number"},
    {"fast-io", Form::Line, kFile, 0, 0, nullptr, "writes to the network without polling first"},
    {"passtos", Form::Line, kFile, 0, 0, nullptr, "copies the packets' type of service"},
    // Where to connect.
    {"remote", Form::Line, kBoth, 1, 3, remote, "host, port and protocol of the server",
     "a host, a port and a client protocol"},
    {"remote-random", Form::Line, kFile, 0, 0, nullptr, "picks the remotes in random order"},
    {"remote-random-hostname", Form::Line, kFile, 0, 0, nullptr,
     "prepends random letters to the server's name when resolving it"},
    {"proto", Form::Line, kBoth, 1, 1, protocol, "the transport protocol",
     "udp, tcp or tcp-client (4 or 6 may follow udp and tcp)"},
    {"port", Form::Line, kBoth, 1, 1, nullptr, "a port number"},
    {"rport", Form::Line, kBoth, 1, 1, nullptr, "the server's port number"},
    {"nobind", Form::Line, kBoth, 0, 0, nullptr, "binds no fixed local port"},
    {"float", Form::Line, kBoth, 0, 0, nullptr, "accepts the server's packets from a new address"},
    {"resolv-retry", Form::Line, kFile, 1, 1, nullptr, "how long name resolution is retried"},
    {"connect-retry", Form::Line, kBoth, 1, 2, nullptr, "seconds between connection attempts"},
    {"connect-retry-max", Form::Line, kBoth, 1, 1, nullptr, "a count of connection attempts"},
    {"connect-timeout", Form::Line, kBoth, 1, 1, nullptr, "seconds to wait for a connection"},
    {"server-poll-timeout", Form::Line, kFile, 1, 1, nullptr, "seconds to wait for a connection"},
    {"http-proxy", Form::Line, kBoth, 2, 3, httpProxy,
     "proxy host and port; credentials only asked for, never read from a file",
     "a host, a port and optionally auto or auto-nct"},
    {"http-proxy-option", Form::Line, kBoth, 2, 3, httpProxyOption,
     "the HTTP version, user agent or headers of the proxy request; reads no file",
     "VERSION 1.0 or 1.1, AGENT and a text, or CUSTOM-HEADER with a name and a text"},
    {"http-proxy-retry", Form::Line, kFile, 0, 0, nullptr, "ignored by OpenVPN 2.6"},
    {"lport", Form::Line, kBoth, 1, 1, localPort, "the local port the socket binds",
     "0 (any free port) or a port number from 1024 to 65535 (lower ports are the host's own)"},
    {"local", Form::Line, kBoth, 1, 1, localHost, "the local address the socket binds",
     "a host name or an IP address"},
    {"socks-proxy", Form::Line, kBoth, 1, 2, nullptr,
     "proxy host and port, without credentials file"},
    {"explicit-exit-notify", Form::Line, kBoth, 0, 1, nullptr, "tells the server about an exit"},
    // Verifying the server.
    {"remote-cert-tls", Form::Line, kFile, 1, 1, serverOrClient, "checks the peer's key usage",
     "server or client"},
    {"ns-cert-type", Form::Line, kFile, 1, 1, serverOrClient, "checks the peer's certificate type",
     "server or client"},
    {"remote-cert-ku", Form::Line, kFile, 1, kMany, hexWords, "checks the peer's key usage bits",
     "hexadecimal key usage values"},
    {"remote-cert-eku", Form::Line, kFile, 1, 1, nullptr, "checks the peer's extended key usage"},
    {"verify-x509-name", Form::Line, kFile, 1, 2, nullptr, "checks the peer's certificate name"},
    {"peer-fingerprint", Form::Line, kFile, 1, 1, fingerprint,
     "checks the peer's certificate against a fingerprint written out on the line",
     "one SHA256 fingerprint (32 hexadecimal pairs joined by colons)"},
    {"tls-version-min", Form::Line, kFile, 1, 2, nullptr, "lowest TLS version"},
    {"tls-version-max", Form::Line, kFile, 1, 1, nullptr, "highest TLS version"},
    {"tls-cipher", Form::Line, kFile, 1, 1, nullptr, "TLS cipher list"},
    {"tls-ciphersuites", Form::Line, kFile, 1, 1, nullptr, "TLS 1.3 cipher suites"},
    {"tls-cert-profile", Form::Line, kFile, 1, 1, certProfile,
     "which certificate algorithms are accepted", "insecure, legacy, preferred or suiteb"},
    {"tls-groups", Form::Line, kFile, 1, 1, nullptr, "TLS key exchange groups"},
    {"ecdh-curve", Form::Line, kFile, 1, 1, nullptr, "an elliptic curve name"},
    // The control and data channels.
    {"cipher", Form::Line, kFile, 1, 1, nullptr, "a cipher name"},
    {"data-ciphers", Form::Line, kFile, 1, 1, nullptr, "cipher names"},
    {"data-ciphers-fallback", Form::Line, kFile, 1, 1, nullptr, "a cipher name"},
    {"ncp-ciphers", Form::Line, kFile, 1, 1, nullptr, "cipher names (older name of data-ciphers)"},
    {"auth", Form::Line, kFile, 1, 1, nullptr, "a digest name"},
    {"key-direction", Form::Line, kBoth, 1, 1, zeroOrOne, "which half of a static key to use",
     "0 or 1"},
    {"compress", Form::Line, kFile, 0, 1, nullptr, "a compression algorithm"},
    {"comp-lzo", Form::Line, kFile, 0, 1, nullptr, "LZO compression mode"},
    {"comp-noadapt", Form::Line, kFile, 0, 0, nullptr, "turns off adaptive compression"},
    {"allow-compression", Form::Line, kFile, 1, 1, nullptr, "whether compression is allowed"},
    {"reneg-sec", Form::Line, kFile, 1, 2, nullptr, "seconds between key renegotiations"},
    {"reneg-bytes", Form::Line, kFile, 1, 1, numbers, "bytes between key renegotiations",
     "a number"},
    {"reneg-pkts", Form::Line, kFile, 1, 1, numbers, "packets between key renegotiations",
     "a number"},
    {"hand-window", Form::Line, kFile, 1, 1, numbers, "seconds a TLS handshake may take",
     "a number"},
    {"tran-window", Form::Line, kFile, 1, 1, numbers, "seconds an old key stays in use",
     "a number"},
    {"tls-timeout", Form::Line, kFile, 1, 1, numbers, "seconds before a TLS packet is resent",
     "a number"},
    {"tls-exit", Form::Line, kFile, 0, 0, nullptr, "OpenVPN exits on a TLS error"},
    {"replay-window", Form::Line, kFile, 1, 2, numbers, "the replay protection's window",
     "one or two numbers"},
    {"disable-occ", Form::Line, kFile, 0, 0, nullptr, "skips the options consistency check"},
    {"tun-mtu", Form::Line, kBoth, 1, 2, nullptr, "the tun device's MTU"},
    {"tun-mtu-extra", Form::Line, kBoth, 1, 1, numbers, "room beyond the tun device's MTU",
     "a number"},
    {"link-mtu", Form::Line, kBoth, 1, 1, numbers, "the largest packet sent to the server",
     "a number"},
    {"mtu-disc", Form::Line, kBoth, 1, 1, mtuDiscovery, "path MTU discovery of the socket",
     "no, maybe or yes"},
    {"mssfix", Form::Line, kBoth, 0, 2, nullptr, "the largest TCP segment in the tunnel"},
    {"fragment", Form::Line, kBoth, 1, 2, nullptr, "the largest UDP datagram sent"},
    {"sndbuf", Form::Line, kFile, 1, 1, nullptr, "socket send buffer size"},
    {"rcvbuf", Form::Line, kFile, 1, 1, nullptr, "socket receive buffer size"},
    // Liveness.
    {"ping", Form::Line, kFile, 1, 1, nullptr, "seconds between pings"},
    {"ping-restart", Form::Line, kFile, 1, 1, nullptr, "seconds of silence before a restart"},
    {"ping-exit", Form::Line, kFile, 1, 1, numbers, "seconds of silence before OpenVPN exits",
     "a number"},
    {"ping-timer-rem", Form::Line, kFile, 0, 0, nullptr, "pings only with a remote address"},
    {"remap-usr1", Form::Line, kFile, 1, 1, remapSignal,
     "what OpenVPN's own restarts (a ping time-out, a lost connection) do: SIGTERM ends OpenVPN; "
     "SIGHUP restarts it whole, reading its configuration file again, which the daemon's own "
     "folder holds only for 3 s after the start (later OpenVPN finds none and ends)",
     "SIGHUP or SIGTERM"},
    {"keepalive", Form::Line, kFile, 2, 2, nullptr, "shorthand for ping and ping-restart"},
    {"inactive", Form::Line, kFile, 1, 2, numbers, "OpenVPN exits after a quiet time",
     "seconds and optionally bytes"},
    // Logging, to OpenVPN's own output only.
    {"verb", Form::Line, kFile, 1, 1, nullptr, "log verbosity"},
    {"mute", Form::Line, kFile, 1, 1, nullptr, "limits repeated log messages"},
    {"mute-replay-warnings", Form::Line, kFile, 0, 0, nullptr, "silences replay warnings"},
    // Routes and name servers, set by OpenVPN itself (no script runs).
    {"redirect-gateway", Form::Line, kFile, 0, kMany, nullptr,
     "routes all traffic through the tunnel"},
    {"redirect-private", Form::Line, kFile, 0, kMany, nullptr,
     "redirect-gateway without the default route"},
    {"block-ipv6", Form::Line, kFile, 0, 0, nullptr, "answers IPv6 packets itself"},
    {"route", Form::Line, kFile, 1, 4, nullptr, "network, mask, gateway and metric"},
    {"route-ipv6", Form::Line, kFile, 1, 3, nullptr, "network, gateway and metric"},
    {"route-metric", Form::Line, kFile, 1, 1, numbers, "the routes' default metric", "a number"},
    {"route-delay", Form::Line, kFile, 0, 2, numbers, "waits before the routes are set",
     "up to two numbers"},
    {"route-method", Form::Line, kFile, 1, 1, routeMethod,
     "how Windows sets routes; read and unused elsewhere", "adaptive, ipapi or exe"},
    {"max-routes", Form::Line, kFile, 0, 1, numbers, "ignored by OpenVPN 2.6", "a number"},
    {"route-nopull", Form::Line, kFile, 0, 0, nullptr, "ignores the server's routes"},
    {"route-gateway", Form::Line, kFile, 1, 1, routeGateway,
     "the gateway of the routes OpenVPN sets itself", "an IPv4 address or dhcp"},
    {"allow-pull-fqdn", Form::Line, kFile, 0, 0, nullptr,
     "lets the server's routes name hosts, which OpenVPN resolves itself"},
    {"ifconfig-ipv6", Form::Line, kFile, 2, 2, ipv6Addresses,
     "the tun device's IPv6 address, set by OpenVPN itself",
     "an IPv6 address with its bits and the server's IPv6 address"},
    {"ifconfig-nowarn", Form::Line, kFile, 0, 0, nullptr, "silences an address warning"},
    {"tun-ipv6", Form::Line, kFile, 0, 0, nullptr, "ignored by OpenVPN 2.6"},
    {"pull-filter", Form::Line, kFile, 2, 2, filterAction, "filters the server's options by text",
     "accept, ignore or reject and a text"},
    {"dhcp-option", Form::Line, kFile, 1, 2, nullptr,
     "name server settings handed to scripts, none run"},
    {"block-outside-dns", Form::Line, kFile, 0, 0, nullptr,
     "a Windows setting; the daemon makes OpenVPN elsewhere ignore it"},
    {"register-dns", Form::Line, kFile, 0, 0, nullptr,
     "a Windows setting; the daemon makes OpenVPN elsewhere ignore it"},
    {"ignore-unknown-option", Form::Line, kFile, 1, kMany, nullptr,
     "names no option here lets through: every line is still checked on its own"},
    {"push", Form::Line, kFile, 1, 1, nullptr, "an option for clients, unused by a client"},
    {"push-peer-info", Form::Line, kFile, 0, 0, nullptr,
     "sends the client's version and platform to the server"},
    {"setenv", Form::Line, kFile, 1, 2, setenvName,
     "a variable for scripts and plugins, none of which runs; of those OpenVPN reads itself only "
     "the forms that change nothing the daemon relies on",
     "a name of letters, digits and underscores and a value, the name not one OpenVPN or a "
     "program's loader reads (of OpenVPN's: FORWARD_COMPATIBLE 1, PUSH_PEER_INFO alone or a UV_ "
     "name)"},
    {"script-security", Form::Line, kFile, 1, 1, numbers,
     "the engine's own --script-security 1 comes after the configuration, and no option that "
     "names a script passes here",
     "a number"},
    {"down-pre", Form::Line, kFile, 0, 0, nullptr, "orders a down script, which none can set"},
    // Credentials, asked for through the management interface.
    {"auth-user-pass", Form::Line, kFile, 0, 0, nullptr, "without a file: asked for"},
    {"auth-nocache", Form::Line, kFile, 0, 0, nullptr, "forgets the password after use"},
    {"auth-retry", Form::Line, kFile, 1, 1, authRetry,
     "what an authentication failure does; the engine's own comes after it",
     "none, nointeract or interact"},
    {"static-challenge", Form::Line, kFile, 2, 2, staticChallenge, "a challenge text for the user",
     "a text and 0 or 1 (whether the answer is echoed)"},
    // Left out of the text OpenVPN gets: OpenVPN keeps root's rights.
    {"user", Form::Line, kFile, 1, 1, nullptr,
     "left out of what OpenVPN gets: it keeps the rights it needs to put the host back"},
    {"group", Form::Line, kFile, 1, 1, nullptr,
     "left out of what OpenVPN gets: it keeps the rights it needs to put the host back"},
    // Files given inline, never by path.
    {"ca", Form::Block, kFile, 0, 0, nullptr, "inline CA certificates"},
    {"cert", Form::Block, kFile, 0, 0, nullptr, "inline client certificate"},
    {"key", Form::Block, kFile, 0, 0, nullptr, "inline private key"},
    {"extra-certs", Form::Block, kFile, 0, 0, nullptr, "inline chain certificates"},
    {"pkcs12", Form::Block, kFile, 0, 0, nullptr, "inline base64 PKCS#12 bundle"},
    {"crl-verify", Form::Block, kFile, 0, 0, nullptr, "inline revocation list"},
    {"dh", Form::Block, kFile, 0, 0, nullptr,
     "inline Diffie-Hellman parameters, which only a TLS server reads: a client (no server option "
     "passes here) keeps the text unread"},
    {"peer-fingerprint", Form::Block, kFile, 0, 0, nullptr, "inline certificate fingerprints"},
    {"secret", Form::Block, kFile, 0, 0, nullptr, "inline static key"},
    {"tls-auth", Form::Block, kBoth, 0, 0, nullptr, "inline HMAC key"},
    {"tls-crypt", Form::Block, kBoth, 0, 0, nullptr, "inline control channel key"},
    {"tls-crypt-v2", Form::Block, kFile, 0, 0, nullptr, "inline client control channel key"},
    {"http-proxy-user-pass", Form::Block, kFile, 0, 0, nullptr, "inline proxy credentials"},
    {"connection", Form::Block, kFile, 0, 0, nullptr, "its content is checked as options here"},
};

// The accepted options only OpenVPN on Windows knows: elsewhere OpenVPN stops on them unless a
// line before them names them to ignore-unknown-option.
const std::initializer_list<std::string_view> kWindowsOnly = {"block-outside-dns", "register-dns"};
const char* const kIgnoreWindowsOnly = "ignore-unknown-option block-outside-dns register-dns\n";
// The accepted options the text OpenVPN gets leaves out.
const std::initializer_list<std::string_view> kLeftOut = {"user", "group"};

// What to do about a refused option, by what it does.
const char* const kRemoveActing =
    "remove it: the daemon runs no scripts and writes no files for a configuration";
const char* const kRemoveUnknown =
    "remove it: the daemon starts only client options known to be safe";
const char* const kRemoveObsolete = "remove it: OpenVPN 2.6 no longer accepts it";
const char* const kCredentialsFile =
    "remove the file name: the credentials come from connectOpenVPN";
const char* const kCredentialsBlock = "remove the block: the credentials come from connectOpenVPN";
const char* const kProxyCredentialsFile =
    "write auto in place of the file name and give the file's content inline as "
    "<http-proxy-user-pass>...</http-proxy-user-pass>";
const char* const kNoHostFile =
    "remove the file name: the daemon reads no file for a configuration";
const char* const kOtherConfig = "copy the other file's options into this configuration instead";
const char* const kOutOfConnection = "move it out of the <connection> block";
const char* const kNotABlock = "write it as an option line, not as an inline block";

// Options that run a program, load code, write a file or take OpenVPN out of the daemon's hands,
// each with what it does and what to do about it.
struct ActingOption {
    std::string_view name;
    const char* advice;
};
const char* const kRemoveLoading =
    "remove it: it loads code of the configuration's choosing into OpenVPN, which runs as root";
const ActingOption kActing[] = {
    {"up", kRemoveActing},
    {"down", kRemoveActing},
    {"route-up", kRemoveActing},
    {"route-pre-down", kRemoveActing},
    {"ipchange", kRemoveActing},
    {"tls-verify", kRemoveActing},
    {"tls-crypt-v2-verify", kRemoveActing},
    {"auth-user-pass-verify", kRemoveActing},
    {"client-connect", kRemoveActing},
    {"client-disconnect", kRemoveActing},
    {"client-crresponse", kRemoveActing},
    {"learn-address", kRemoveActing},
    {"iproute", kRemoveActing},
    {"plugin", kRemoveLoading},
    {"engine", kRemoveLoading},
    {"pkcs11-providers", kRemoveLoading},
    {"providers",
     "remove it: it loads OpenSSL provider modules, named or by path, code of the "
     "configuration's choosing, into OpenVPN, which runs as root"},
    {"writepid", kRemoveActing},
    {"log", kRemoveActing},
    {"log-append", kRemoveActing},
    {"status", kRemoveActing},
    {"genkey", kRemoveActing},
    {"replay-persist", kRemoveActing},
    {"ifconfig-pool-persist", kRemoveActing},
    {"tls-export-cert", kRemoveActing},
    {"memstats", kRemoveActing},
    {"management",
     "remove it: the daemon controls OpenVPN through a management interface of its own, which "
     "OpenVPN gets on its command line"},
    {"daemon",
     "remove it: it would detach OpenVPN into the background, out of reach of the daemon, which "
     "starts, watches and stops it"},
    {"syslog",
     "remove it: it sends OpenVPN's log to the system log, away from the daemon, which reads it"},
};
// Options that read a file, which may be given inline instead.
const std::initializer_list<std::string_view> kFileTaking = {"ca",
                                                             "cert",
                                                             "key",
                                                             "extra-certs",
                                                             "pkcs12",
                                                             "crl-verify",
                                                             "peer-fingerprint",
                                                             "secret",
                                                             "tls-auth",
                                                             "tls-crypt",
                                                             "tls-crypt-v2",
                                                             "http-proxy-user-pass"};
// Options OpenVPN 2.6 itself rejects.
const std::initializer_list<std::string_view> kObsolete = {
    "keysize", "key-method", "client-cert-not-required", "ncp-disable", "tls-remote", "no-iv"};

bool contains(std::initializer_list<std::string_view> names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What to do about an option that acts, null for any other option.
const char* actingAdvice(const std::string& name) {
    for (const ActingOption& option : kActing) {
        if (name == option.name) {
            return option.advice;
        }
    }
    return nullptr;
}

const AllowedOption* allowed(std::string_view name, Form form) {
    for (const AllowedOption& option : kAllowed) {
        if (name == option.name && option.form == form) {
            return &option;
        }
    }
    return nullptr;
}

// What a row expects of its arguments, for the user.
std::string expected(const AllowedOption& option) {
    if (option.expects != nullptr) {
        return option.expects;
    }
    if (option.mostArgs == 0) {
        return "no arguments";
    }
    const std::string most = std::to_string(option.mostArgs);
    return option.fewestArgs == option.mostArgs
               ? most + (option.mostArgs == 1 ? " argument" : " arguments")
               : std::to_string(option.fewestArgs) + " to " + most + " arguments";
}

// OpenVPN's white space: the C locale's, and the end of the line.
bool space(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits one line into words as OpenVPN's option parser does; false when OpenVPN rejects the line
// (an open quote, a backslash before anything but a backslash, a double quote or a space).
bool parseLine(std::string_view line, Words& words) {
    enum { kBetween, kDoubleQuoted, kPlain, kSingleQuoted, kDone } state = kBetween;
    bool backslash = false;
    std::string word;
    for (std::size_t at = 0;; ++at) {
        const char in = at < line.size() ? line[at] : '\0';
        char out = 0;
        if (!backslash && in == '\\' && state != kSingleQuoted) {
            backslash = true;
        } else {
            if (state == kBetween) {
                if (!space(in)) {
                    if (in == ';' || in == '#') {
                        break;
                    }
                    if (!backslash && in == '"') {
                        state = kDoubleQuoted;
                    } else if (!backslash && in == '\'') {
                        state = kSingleQuoted;
                    } else {
                        out = in;
                        state = kPlain;
                    }
                }
            } else if (state == kPlain) {
                if (!backslash && space(in)) {
                    state = kDone;
                } else {
                    out = in;
                }
            } else if (state == kDoubleQuoted) {
                if (!backslash && in == '"') {
                    state = kDone;
                } else {
                    out = in;
                }
            } else if (in == '\'') {
                state = kDone;
            } else {
                out = in;
            }
            if (state == kDone) {
                words.push_back(word);
                word.clear();
                state = kBetween;
            }
            if (backslash && out != 0 && !(out == '\\' || out == '"' || space(out))) {
                return false;
            }
            backslash = false;
        }
        if (out != 0) {
            if (word.size() >= kLongestWord) {
                return false;
            }
            word.push_back(out);
        }
        if (words.size() >= kMostWords || in == '\0') {
            break;
        }
    }
    return state == kBetween;
}

// The fixed text of a name that would not show as one plain line, null for a plain name.
const char* unshowable(const std::string& name) {
    if (name.empty()) {
        return kEmptyName;
    }
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
        return kUnprintableName;
    }
    return nullptr;
}

// What OpenVPN cannot read in one line at all, null when nothing.
const char* unreadable(std::string_view line) {
    if (line.find('\0') != std::string_view::npos) {
        return kNulByte;
    }
    return line.size() > kLongestLine ? kLineTooLong : nullptr;
}

const char* adviceOnText(const char* problem) {
    const std::string_view text = problem;
    if (text == kNulByte) {
        return "remove the NUL byte: OpenVPN cannot read past it";
    }
    if (text == kLineTooLong) {
        return "OpenVPN reads at most 254 characters a line: shorten the line";
    }
    if (text == kUnreadableLine) {
        return "OpenVPN cannot read it: close every quote, and write a backslash only before "
               "another backslash, a double quote or a space";
    }
    if (text == kOpenBlock) {
        return "end the block with its end tag at the start of a line";
    }
    if (text == kEmptyName) {
        return "an option's name cannot be empty";
    }
    if (text == kUnprintableName) {
        return "remove the control characters (a byte-order mark may only start the first line)";
    }
    if (text == kNoOptions) {
        return "the configuration holds only comments and blank lines";
    }
    return "the rest of the configuration was not read: mend the lines above first";
}

// One option line or inline block of a configuration or of a <connection> block, as OpenVPN
// reads the lines into them (blank and comment lines are none).
struct Piece {
    std::size_t at = 0;    // its first line, an index of the lines
    bool readable = true;  // false: OpenVPN cannot read the line (nothing else is set)
    Words words;           // an option line's words, the name without a leading "--"
    bool isBlock = false;  // an inline block, not an option line
    std::string block;     // an inline block's name
    std::size_t end = 0;   // an inline block's end tag line, the count of lines when it has none
};

// The words of an option line without the "setenv opt" before them, with which OpenVPN reads
// the rest of the line as an option of its own: the index of the option's name in `words`.
std::size_t optionStart(const Words& words) {
    std::size_t first = 0;
    while (words.size() >= first + 3 && words[first] == "setenv" && words[first + 1] == "opt") {
        first += 2;
    }
    return first;
}

// Reads the piece that starts at or after the line index `at` into `piece` and moves `at` past
// it; false when no piece is left. Blank and comment lines are skipped, and nothing is left after
// an inline block without its end. With `hasMark`, a line without it is skipped unread: a piece
// that needs a mark ("<" of a block start) is then never missed, and nothing else is read.
bool readPiece(const Lines& lines, Place place, std::size_t& at, Piece& piece,
               bool (*hasMark)(std::string_view) = nullptr) {
    for (; at < lines.size(); ++at) {
        std::string_view line = lines[at];
        if (hasMark != nullptr && !hasMark(line)) {
            continue;
        }
        if (place == kFile && at == 0 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            line.remove_prefix(kByteOrderMark.size());
        }
        piece.at = at;
        piece.readable = true;
        piece.isBlock = false;
        piece.words.clear();
        piece.block.clear();
        if (!parseLine(line, piece.words)) {
            piece.readable = false;
            piece.words.clear();
            ++at;
            return true;
        }
        if (piece.words.empty()) {
            continue;
        }
        std::string& name = piece.words[0];
        if (name.size() >= 3 && name.compare(0, 2, "--") == 0) {
            name.erase(0, 2);
        }
        if (piece.words.size() == 1 && name.size() >= 2 && name.front() == '<' &&
            name.back() == '>') {
            // An inline block ends at the first line starting with its end tag after white space;
            // the rest of that line is dropped.
            piece.isBlock = true;
            piece.block = name.substr(1, name.size() - 2);
            const std::string endTag = "</" + piece.block + ">";
            std::size_t end = at + 1;
            for (; end < lines.size(); ++end) {
                std::string_view candidate = lines[end];
                while (!candidate.empty() && candidate.front() != '\0' &&
                       space(candidate.front())) {
                    candidate.remove_prefix(1);
                }
                if (candidate.substr(0, endTag.size()) == endTag) {
                    break;
                }
            }
            piece.end = end;
            at = end == lines.size() ? end : end + 1;
            return true;
        }
        ++at;
        return true;
    }
    return false;
}

// The option with which OpenVPN asks for the credentials rather than reading them from a file.
const char* const kCredentials = "auth-user-pass";

// Whether a line may hold a form that replaces an option's file form (below): an inline block's
// start, or the credentials option's name (OpenVPN takes every character of a name as written).
bool mayReplace(std::string_view line) {
    return line.find('<') != std::string_view::npos ||
           line.find(kCredentials) != std::string_view::npos;
}

// Where the last form of each option that replaces a file line of it starts, among the pieces of
// one place (an index of the lines): an inline block that may stand there, or the credentials
// option without arguments (OpenVPN then asks for the credentials and opens no file). Only forms
// that may stand in the place count.
using LastReplacements = std::map<std::string, std::size_t, std::less<>>;

LastReplacements lastReplacements(const Lines& lines, Place place) {
    LastReplacements last;
    const AllowedOption* asking = allowed(kCredentials, Form::Line);
    Piece piece;
    for (std::size_t at = 0; readPiece(lines, place, at, piece, mayReplace);) {
        if (piece.isBlock) {
            const AllowedOption* option = allowed(piece.block, Form::Block);
            if (option != nullptr && (option->places & place) != 0 && piece.end < lines.size()) {
                last[piece.block] = piece.at;
            }
        } else if (piece.readable && (asking->places & place) != 0) {
            const std::size_t first = optionStart(piece.words);
            if (piece.words.size() == first + 1 && piece.words[first] == kCredentials) {
                last[kCredentials] = piece.at;
            }
        }
    }
    return last;
}

// The options whose file form a later inline block of the same option replaces: OpenVPN keeps the
// last of them, and opens a file only after reading the whole configuration.
const std::initializer_list<std::string_view> kReplaceable = {"ca",
                                                              "cert",
                                                              "key",
                                                              "extra-certs",
                                                              "pkcs12",
                                                              "crl-verify",
                                                              "secret",
                                                              "tls-auth",
                                                              "tls-crypt",
                                                              "tls-crypt-v2",
                                                              "http-proxy-user-pass"};

// The file form of a replaceable option as OpenVPN 2.6 reads it, when nothing of it outlives the
// later block: the key direction of tls-auth and secret stays in force for the block, as
// key-direction would; crl-verify's "dir" would too, and would make OpenVPN take the block's
// content for the name of a directory to read.
bool replacedFileForm(const std::string& name, const Words& args) {
    if (args.size() == 1) {
        return true;
    }
    if (args.size() != 2) {
        return false;
    }
    if (name == "tls-auth" || name == "secret") {
        return isOneOf(args[1], {"0", "1"});
    }
    return name == "tls-crypt-v2" && isOneOf(args[1], {"force-cookie", "allow-noncookie"});
}

// Reads the lines of a configuration into a review.
class Gate {
public:
    ConfigReview review;
    std::size_t options = 0;  // option lines and inline blocks of the whole text

    // Checks `lines`, the first being line `firstLine` of the text: a whole configuration file
    // (kFile) or the content of a <connection> block (kConnection), which OpenVPN reads without
    // the byte-order mark rule. False when reading must stop.
    bool checkLines(const Lines& lines, std::size_t firstLine, Place place);

    // Adds a refusal of a text OpenVPN cannot read; false once the review holds all it may.
    bool refuseText(std::size_t line, const char* problem) {
        return refuse(line, problem, false, adviceOnText(problem));
    }

private:
    // Adds a refusal; false once the review holds all it may.
    bool refuse(std::size_t line, const std::string& what, bool isOption, std::string advice);
    bool refuseName(std::size_t line, const std::string& name, std::string advice) {
        if (const char* problem = unshowable(name)) {
            return refuseText(line, problem);
        }
        return refuse(line, name, true, std::move(advice));
    }
    // The advice on the option line `words` at line index `at`, refused in `place` with the
    // replacing forms `last` there; empty when it may stand.
    std::string checkLine(const Words& words, Place place, std::string& name,
                          const LastReplacements& last, std::size_t at);
    // The advice on the inline block `name` with `content` starting at `firstLine`, refused in
    // `place`; empty when it may stand. False in `go` when reading must stop.
    std::string checkBlock(const std::string& name, const Lines& content, std::size_t firstLine,
                           Place place, bool& go);
};

// Notes the destination of a `route` or `route-ipv6` line `args` whose gateway is outside the
// tunnel (the network's gateway, or an address), as OpenVPN reads it: a route's mask (the host's
// when none or "default"), a route-ipv6's "/bits" (128 when none).
void noteOutsideRoute(const std::string& name, const Words& args, std::vector<std::string>& out) {
    const bool four = name == "route";
    if ((!four && name != "route-ipv6") || args.size() < (four ? 3u : 2u)) {
        return;
    }
    const std::string& gateway = args[four ? 2 : 1];
    unsigned char bytes[sizeof(in6_addr)];
    const bool outside = gateway == "net_gateway" || (!four && gateway == "net_gateway_ipv6") ||
                         ::inet_pton(four ? AF_INET : AF_INET6, gateway.c_str(), bytes) == 1;
    if (!outside) {
        return;
    }
    if (!four) {
        const std::size_t slash = args[0].find('/');
        const std::string address = args[0].substr(0, slash);
        const std::string bits = slash == std::string::npos ? "128" : args[0].substr(slash + 1);
        DecimalForm form;
        form.maxDigits = 3;
        long long length = 0;
        if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1 &&
            parseDecimal(bits, 0, 128, length, form)) {
            out.push_back(address + "/" + bits);
        }
        return;
    }
    in_addr mask{};
    const std::string maskText = args[1] == "default" ? "255.255.255.255" : args[1];
    if (::inet_pton(AF_INET, args[0].c_str(), bytes) != 1 ||
        ::inet_pton(AF_INET, maskText.c_str(), &mask) != 1) {
        return;
    }
    const uint32_t value = ntohl(mask.s_addr);
    const int prefix = __builtin_popcount(value);
    if (value == (prefix == 0 ? 0u : ~0u << (32 - prefix))) {
        out.push_back(args[0] + "/" + std::to_string(prefix));
    }
}

bool Gate::refuse(std::size_t line, const std::string& what, bool isOption, std::string advice) {
    if (review.refusals.size() + 1 >= kMostRefusals) {
        review.refusals.push_back({line, kTooManyRefusals, false, adviceOnText(kTooManyRefusals)});
        return false;
    }
    review.refusals.push_back({line, what, isOption, std::move(advice)});
    return true;
}

std::string Gate::checkLine(const Words& words, Place place, std::string& name,
                            const LastReplacements& last, std::size_t at) {
    name = words[0];
    if (name == "setenv" && words.size() > 1 && words[1] == "opt") {
        // OpenVPN reads the rest as an option of its own (its errors only warned about), and the
        // bare form as an option named "setenv opt".
        if (words.size() == 2) {
            name = "setenv opt";
            return kRemoveUnknown;
        }
        return checkLine(Words(words.begin() + 2, words.end()), place, name, last, at);
    }
    const Words args(words.begin() + 1, words.end());
    const AllowedOption* option = allowed(name, Form::Line);
    if (option != nullptr && args.size() >= option->fewestArgs && args.size() <= option->mostArgs &&
        (option->argsAllowed == nullptr || option->argsAllowed(args))) {
        if ((option->places & place) == 0) {
            return kOutOfConnection;
        }
        if (contains(kWindowsOnly, name)) {
            review.windowsOnly = true;
        }
        if (name == "remote") {
            review.remotes.push_back(args[0]);
        }
        if (name == "remote-random-hostname") {
            review.randomHostname = true;
        }
        if (name == "route") {
            review.routes.emplace_back(
                args[0], args.size() > 1 && args[1] != "default" ? args[1] : "255.255.255.255");
        }
        noteOutsideRoute(name, args, review.outsideRoutes);
        return {};
    }
    const auto replacement = last.find(name);
    const bool replaced = replacement != last.end() && replacement->second > at;
    if (name == kCredentials) {
        // Asked for by a line after this one: OpenVPN keeps the last and never opens the file.
        return replaced && args.size() == 1 ? std::string() : kCredentialsFile;
    }
    if (name == "http-proxy" && args.size() >= 3 && !httpProxy(args)) {
        return kProxyCredentialsFile;
    }
    if (name == "socks-proxy" && args.size() >= 3) {
        return kNoHostFile;
    }
    if (contains(kReplaceable, name) && replaced) {
        // The block after this line takes its place and the file is never opened.
        return replacedFileForm(name, args)
                   ? std::string()
                   : "remove the line: the <" + name + "> block after it takes its place";
    }
    if (contains(kFileTaking, name)) {
        std::string advice = "give the file's content inline as <" + name + ">...</" + name + ">";
        if ((name == "tls-auth" || name == "secret") && args.size() == 2 &&
            isOneOf(args[1], {"0", "1"})) {
            advice += " and add key-direction " + args[1];
        }
        return advice;
    }
    if (option != nullptr) {
        return "its arguments are not accepted: " + name + " takes " + expected(*option);
    }
    if (const char* advice = actingAdvice(name)) {
        return advice;
    }
    if (contains(kObsolete, name)) {
        return kRemoveObsolete;
    }
    return name == "config" ? kOtherConfig : kRemoveUnknown;
}

std::string Gate::checkBlock(const std::string& name, const Lines& content, std::size_t firstLine,
                             Place place, bool& go) {
    const AllowedOption* option = allowed(name, Form::Block);
    if (option != nullptr && (option->places & place) != 0) {
        if (name == "connection") {
            go = checkLines(content, firstLine, kConnection);
        }
        return {};
    }
    if (option != nullptr) {
        return kOutOfConnection;
    }
    if (name == "auth-user-pass") {
        return kCredentialsBlock;
    }
    if (allowed(name, Form::Line) != nullptr) {
        return kNotABlock;
    }
    const char* advice = actingAdvice(name);
    return advice != nullptr ? advice : kRemoveUnknown;
}

bool Gate::checkLines(const Lines& lines, std::size_t firstLine, Place place) {
    // One piece at a time, its words read into the same place: the pieces of a long text are
    // never all held at once.
    const LastReplacements last = lastReplacements(lines, place);
    Piece piece;
    for (std::size_t at = 0; readPiece(lines, place, at, piece);) {
        const std::size_t number = firstLine + piece.at;
        if (!piece.readable) {
            if (!refuseText(number, kUnreadableLine)) {
                return false;
            }
            continue;
        }
        ++options;
        if (piece.isBlock) {
            if (piece.end == lines.size()) {
                refuseText(number, kOpenBlock);
                return false;
            }
            const Lines content(lines.begin() + piece.at + 1, lines.begin() + piece.end);
            bool go = true;
            const std::string advice = checkBlock(piece.block, content, number + 1, place, go);
            if (!go || (!advice.empty() && !refuseName(number, piece.block, advice))) {
                return false;
            }
            continue;
        }
        std::string optionName;
        const std::string advice = checkLine(piece.words, place, optionName, last, piece.at);
        if (advice.empty()) {
            if (contains(kLeftOut, optionName)) {
                review.leftOut.push_back({number, optionName});
            }
        } else if (!refuseName(number, optionName, advice)) {
            return false;
        }
    }
    return true;
}

}  // namespace

ConfigReview reviewConfig(const std::string& configText) {
    try {
        Lines lines;
        lines.reserve(
            static_cast<std::size_t>(std::count(configText.begin(), configText.end(), '\n')) + 1);
        std::string_view rest = configText;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            lines.push_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        Gate gate;
        // After a line OpenVPN cannot read whole, its reading and the gate's part: only such
        // lines are told then.
        for (std::size_t at = 0; at < lines.size(); ++at) {
            if (const char* problem = unreadable(lines[at])) {
                if (!gate.refuseText(at + 1, problem)) {
                    break;
                }
            }
        }
        if (gate.review.refusals.empty()) {
            gate.checkLines(lines, 1, kFile);
        }
        // What OpenVPN gets must hold an option besides those left out of it.
        if (gate.options == gate.review.leftOut.size() && gate.review.refusals.empty()) {
            gate.review.refusals.push_back({0, kNoOptions, false, adviceOnText(kNoOptions)});
        }
        if (!gate.review.refusals.empty()) {
            gate.review.windowsOnly = false;
            gate.review.leftOut.clear();
        }
        return std::move(gate.review);
    } catch (...) {
        // Out of memory: a configuration that cannot even be read is not started.
        ConfigReview review;
        review.refusals.push_back({0, kUnreadableLine, false, adviceOnText(kUnreadableLine)});
        return review;
    }
}

std::string refusedOption(const std::string& configText) {
    const ConfigReview review = reviewConfig(configText);
    return review.refusals.empty() ? std::string() : review.refusals.front().option;
}

std::string describeRefusal(const Refusal& refusal) {
    std::string text = "Configuration refused";
    if (refusal.line > 0) {
        text += " at line " + std::to_string(refusal.line);
    }
    text += ": ";
    text += refusal.isOption ? "option \"" + refusal.option + "\"" : refusal.option;
    return text + ": " + refusal.advice;
}

std::string describeLeftOut(const LeftOut& leftOut) {
    return "Configuration line " + std::to_string(leftOut.line) + ": option \"" + leftOut.option +
           "\" left out: OpenVPN keeps running as root, which it needs to put the host's network "
           "back when the tunnel ends";
}

std::string openVpnText(const std::string& configText, const ConfigReview& review) {
    std::string text;
    text.reserve(configText.size());
    std::size_t number = 1;
    auto next = review.leftOut.begin();
    for (std::size_t start = 0; start <= configText.size(); ++number) {
        const std::size_t newline = configText.find('\n', start);
        const std::size_t end = newline == std::string::npos ? configText.size() : newline;
        if (next != review.leftOut.end() && next->line == number) {
            ++next;
        } else {
            text.append(configText, start, end - start);
        }
        if (newline == std::string::npos) {
            break;
        }
        text.push_back('\n');
        start = newline + 1;
    }
    if (!review.windowsOnly) {
        return text;
    }
    // The mark would no longer start the first line, where alone OpenVPN skips it.
    const bool marked = text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0;
    return kIgnoreWindowsOnly + text.substr(marked ? kByteOrderMark.size() : 0);
}
