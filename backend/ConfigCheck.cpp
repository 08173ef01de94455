#include "ConfigCheck.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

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

bool protocol(const Words& args) { return isProtocol(args[0]); }
bool remote(const Words& args) { return args.size() < 3 || isProtocol(args[2]); }
bool tunDevice(const Words& args) {
    const std::string& name = args[0];
    return name.compare(0, 3, "tun") == 0 && name.size() <= 15 &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool serverOrClient(const Words& args) { return isOneOf(args[0], {"server", "client"}); }
bool zeroOrOne(const Words& args) { return isOneOf(args[0], {"0", "1"}); }
bool filterAction(const Words& args) { return isOneOf(args[0], {"accept", "ignore", "reject"}); }
bool noInteraction(const Words& args) { return isOneOf(args[0], {"none", "nointeract"}); }
bool clientCertHint(const Words& args) { return args[0] == "CLIENT_CERT"; }
// The third argument is a credentials file unless it asks for the credentials ("auto").
bool httpProxy(const Words& args) {
    return args.size() < 3 || isOneOf(args[2], {"auto", "auto-nct"});
}

struct AllowedOption {
    const char* name;
    Form form;
    unsigned places;
    std::size_t fewestArgs;
    std::size_t mostArgs;
    bool (*argsAllowed)(const Words&);  // null: any words
    const char* why;  // why the option is safe in a root OpenVPN the caller configures
};

constexpr std::size_t kMany = kMostWords - 1;

// Every option a configuration may hold; anything else is refused. A file-taking option stands
// only as an inline block, its content being the file.
const AllowedOption kAllowed[] = {
    // Role and device.
    {"client", Form::Line, kFile, 0, 0, nullptr, "shorthand for pull and tls-client"},
    {"pull", Form::Line, kFile, 0, 0, nullptr,
     "accepts the server's options, as filtered by OpenVPN"},
    {"tls-client", Form::Line, kFile, 0, 0, nullptr,
     "takes the client's part of the TLS handshake"},
    {"dev", Form::Line, kFile, 1, 1, tunDevice, "a tun device, created and removed by OpenVPN"},
    {"persist-key", Form::Line, kFile, 0, 0, nullptr, "keeps keys in memory across restarts"},
    {"persist-tun", Form::Line, kFile, 0, 0, nullptr, "keeps the tun device across restarts"},
    // Where to connect.
    {"remote", Form::Line, kBoth, 1, 3, remote, "host, port and protocol of the server"},
    {"remote-random", Form::Line, kFile, 0, 0, nullptr, "picks the remotes in random order"},
    {"proto", Form::Line, kBoth, 1, 1, protocol, "the transport protocol"},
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
     "proxy host and port; credentials only asked for, never read from a file"},
    {"socks-proxy", Form::Line, kBoth, 1, 2, nullptr,
     "proxy host and port, without credentials file"},
    {"explicit-exit-notify", Form::Line, kBoth, 0, 1, nullptr, "tells the server about an exit"},
    // Verifying the server.
    {"remote-cert-tls", Form::Line, kFile, 1, 1, serverOrClient, "checks the peer's key usage"},
    {"ns-cert-type", Form::Line, kFile, 1, 1, serverOrClient, "checks the peer's certificate type"},
    {"verify-x509-name", Form::Line, kFile, 1, 2, nullptr, "checks the peer's certificate name"},
    {"tls-version-min", Form::Line, kFile, 1, 2, nullptr, "lowest TLS version"},
    {"tls-version-max", Form::Line, kFile, 1, 1, nullptr, "highest TLS version"},
    {"tls-cipher", Form::Line, kFile, 1, 1, nullptr, "TLS cipher list"},
    {"tls-ciphersuites", Form::Line, kFile, 1, 1, nullptr, "TLS 1.3 cipher suites"},
    // The data channel.
    {"cipher", Form::Line, kFile, 1, 1, nullptr, "a cipher name"},
    {"data-ciphers", Form::Line, kFile, 1, 1, nullptr, "cipher names"},
    {"data-ciphers-fallback", Form::Line, kFile, 1, 1, nullptr, "a cipher name"},
    {"ncp-ciphers", Form::Line, kFile, 1, 1, nullptr, "cipher names (older name of data-ciphers)"},
    {"auth", Form::Line, kFile, 1, 1, nullptr, "a digest name"},
    {"key-direction", Form::Line, kBoth, 1, 1, zeroOrOne, "which half of a static key to use"},
    {"compress", Form::Line, kFile, 0, 1, nullptr, "a compression algorithm"},
    {"comp-lzo", Form::Line, kFile, 0, 1, nullptr, "LZO compression mode"},
    {"allow-compression", Form::Line, kFile, 1, 1, nullptr, "whether compression is allowed"},
    {"reneg-sec", Form::Line, kFile, 1, 2, nullptr, "seconds between key renegotiations"},
    {"tun-mtu", Form::Line, kBoth, 1, 2, nullptr, "the tun device's MTU"},
    {"mssfix", Form::Line, kBoth, 0, 2, nullptr, "the largest TCP segment in the tunnel"},
    {"fragment", Form::Line, kBoth, 1, 2, nullptr, "the largest UDP datagram sent"},
    {"sndbuf", Form::Line, kFile, 1, 1, nullptr, "socket send buffer size"},
    {"rcvbuf", Form::Line, kFile, 1, 1, nullptr, "socket receive buffer size"},
    // Liveness.
    {"ping", Form::Line, kFile, 1, 1, nullptr, "seconds between pings"},
    {"ping-restart", Form::Line, kFile, 1, 1, nullptr, "seconds of silence before a restart"},
    {"ping-timer-rem", Form::Line, kFile, 0, 0, nullptr, "pings only with a remote address"},
    {"keepalive", Form::Line, kFile, 2, 2, nullptr, "shorthand for ping and ping-restart"},
    // Logging, to OpenVPN's own output only.
    {"verb", Form::Line, kFile, 1, 1, nullptr, "log verbosity"},
    {"mute", Form::Line, kFile, 1, 1, nullptr, "limits repeated log messages"},
    {"mute-replay-warnings", Form::Line, kFile, 0, 0, nullptr, "silences replay warnings"},
    // Routes and name servers, set by OpenVPN itself (no script runs).
    {"redirect-gateway", Form::Line, kFile, 0, kMany, nullptr,
     "routes all traffic through the tunnel"},
    {"route", Form::Line, kFile, 1, 4, nullptr, "network, mask, gateway and metric"},
    {"route-ipv6", Form::Line, kFile, 1, 3, nullptr, "network, gateway and metric"},
    {"route-nopull", Form::Line, kFile, 0, 0, nullptr, "ignores the server's routes"},
    {"pull-filter", Form::Line, kFile, 2, 2, filterAction, "filters the server's options by text"},
    {"dhcp-option", Form::Line, kFile, 1, 2, nullptr,
     "name server settings handed to scripts, none run"},
    {"block-outside-dns", Form::Line, kFile, 0, 0, nullptr,
     "a Windows setting; elsewhere only with ignore-unknown-option naming it"},
    {"ignore-unknown-option", Form::Line, kFile, 1, kMany, nullptr,
     "names no option here lets through: every line is still checked on its own"},
    {"setenv", Form::Line, kFile, 1, 2, clientCertHint,
     "CLIENT_CERT only: a hint for other clients that changes no option"},
    {"script-security", Form::Line, kFile, 1, 1, zeroOrOne, "no script may run"},
    // Credentials, asked for through the management interface.
    {"auth-user-pass", Form::Line, kFile, 0, 0, nullptr, "without a file: asked for"},
    {"auth-nocache", Form::Line, kFile, 0, 0, nullptr, "forgets the password after use"},
    {"auth-retry", Form::Line, kFile, 1, 1, noInteraction, "what an authentication failure does"},
    {"static-challenge", Form::Line, kFile, 2, 3, nullptr, "a challenge text for the user"},
    // Files given inline, never by path.
    {"ca", Form::Block, kFile, 0, 0, nullptr, "inline CA certificates"},
    {"cert", Form::Block, kFile, 0, 0, nullptr, "inline client certificate"},
    {"key", Form::Block, kFile, 0, 0, nullptr, "inline private key"},
    {"extra-certs", Form::Block, kFile, 0, 0, nullptr, "inline chain certificates"},
    {"pkcs12", Form::Block, kFile, 0, 0, nullptr, "inline base64 PKCS#12 bundle"},
    {"crl-verify", Form::Block, kFile, 0, 0, nullptr, "inline revocation list"},
    {"peer-fingerprint", Form::Block, kFile, 0, 0, nullptr, "inline certificate fingerprints"},
    {"secret", Form::Block, kFile, 0, 0, nullptr, "inline static key"},
    {"tls-auth", Form::Block, kBoth, 0, 0, nullptr, "inline HMAC key"},
    {"tls-crypt", Form::Block, kBoth, 0, 0, nullptr, "inline control channel key"},
    {"tls-crypt-v2", Form::Block, kFile, 0, 0, nullptr, "inline client control channel key"},
    {"http-proxy-user-pass", Form::Block, kFile, 0, 0, nullptr, "inline proxy credentials"},
    {"connection", Form::Block, kFile, 0, 0, nullptr, "its content is checked as options here"},
};

const AllowedOption* allowed(const std::string& name) {
    for (const AllowedOption& option : kAllowed) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

// The name for the log: as OpenVPN reads it, unless it would not print as one plain line.
std::string shown(const std::string& name) {
    if (name.empty()) {
        return kEmptyName;
    }
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
        return kUnprintableName;
    }
    return name;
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

std::string checkLines(const Lines& lines, Place place);

// The refusal of one option line `words` (at least one word) standing in `place`.
std::string checkLine(const Words& words, Place place) {
    const std::string& name = words[0];
    if (name == "setenv" && words.size() > 1 && words[1] == "opt") {
        // OpenVPN reads the rest as an option of its own and only warns about its errors; no
        // configuration needs that form, so it is refused whatever it names.
        return shown(words.size() > 2 ? words[2] : "setenv opt");
    }
    const AllowedOption* option = allowed(name);
    const std::size_t args = words.size() - 1;
    if (option == nullptr || option->form != Form::Line || (option->places & place) == 0 ||
        args < option->fewestArgs || args > option->mostArgs ||
        (option->argsAllowed != nullptr &&
         !option->argsAllowed(Words(words.begin() + 1, words.end())))) {
        return shown(name);
    }
    return {};
}

// The refusal of the inline block `name` with `content` standing in `place`.
std::string checkBlock(const std::string& name, const Lines& content, Place place) {
    const AllowedOption* option = allowed(name);
    if (option == nullptr || option->form != Form::Block || (option->places & place) == 0) {
        return shown(name);
    }
    return name == "connection" ? checkLines(content, kConnection) : std::string();
}

// The refusal of the options `lines` hold: a whole configuration file (kFile) or the content of
// a <connection> block (kConnection), which OpenVPN reads without the byte-order mark rule.
std::string checkLines(const Lines& lines, Place place) {
    for (std::size_t at = 0; at < lines.size(); ++at) {
        std::string_view line = lines[at];
        if (place == kFile && at == 0 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            line.remove_prefix(kByteOrderMark.size());
        }
        Words words;
        if (!parseLine(line, words)) {
            return kUnreadableLine;
        }
        if (words.empty()) {
            continue;
        }
        std::string& name = words[0];
        if (name.size() >= 3 && name.compare(0, 2, "--") == 0) {
            name.erase(0, 2);
        }
        std::string refused;
        if (words.size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>') {
            // An inline block ends at the first line starting with its end tag after white space;
            // the rest of that line is dropped.
            const std::string block = name.substr(1, name.size() - 2);
            const std::string endTag = "</" + block + ">";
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
            if (end == lines.size()) {
                return kOpenBlock;
            }
            refused = checkBlock(block, Lines(lines.begin() + at + 1, lines.begin() + end), place);
            at = end;
        } else {
            refused = checkLine(words, place);
        }
        if (!refused.empty()) {
            return refused;
        }
    }
    return {};
}

}  // namespace

std::string refusedOption(const std::string& configText) {
    try {
        if (configText.find('\0') != std::string::npos) {
            return kNulByte;
        }
        Lines lines;
        std::string_view rest = configText;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            if (line.size() > kLongestLine) {
                return kLineTooLong;
            }
            lines.push_back(line);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        return checkLines(lines, kFile);
    } catch (...) {
        // Out of memory: a configuration that cannot even be read is not started.
        return kUnreadableLine;
    }
}
