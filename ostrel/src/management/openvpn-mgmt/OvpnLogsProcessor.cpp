#include "management/openvpn-mgmt/OvpnLogsProcessor.h"

#include <arpa/inet.h>

#include <boost/bind/bind.hpp>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "api/ALogger.h"
#include "api/AProcessManager.h"
#include "utility/NetworkUtility.h"

namespace ostrel {
namespace management {

namespace {

const size_t cMaxStoredLines = 2048;

// The beginnings of the messages read, as OpenVPN prints them after its timestamp.
const char* const cBsdRoute = "/sbin/route ";
const char* const cNetlinkRouteAdd = "net_route_v4_add: ";
const char* const cNetlinkRouteDelete = "net_route_v4_del: ";
const char* const cNetlinkRouteExists = "sitnl_send: rtnl: generic error (-17): File exists";
const char* const cResolveFailure = "RESOLVE: Cannot resolve host address: ";
const char* const cResolveLabel = "RESOLVE: ";
const char* const cPushReply = "PUSH: Received control message: 'PUSH_REPLY";
const char* const cRestartEnd = "] received, process restarting";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool equalsIgnoringCase(const std::string& text, const char* word) {
    size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return i == text.size() && word[i] == '\0';
}

// Whether `text` begins with `shape`: '0' stands for a digit, '_' for a digit or a blank, 'A'
// for a letter, any other character for itself.
bool hasShape(const std::string& text, const char* shape) {
    size_t i = 0;
    for (; shape[i] != '\0'; ++i) {
        if (i >= text.size()) {
            return false;
        }
        const char c = text[i];
        const bool fits = shape[i] == '0'   ? isDigit(c)
                          : shape[i] == '_' ? isDigit(c) || c == ' '
                          : shape[i] == 'A' ? isLetter(c)
                                            : c == shape[i];
        if (!fits) {
            return false;
        }
    }
    return true;
}

// The length of the timestamp OpenVPN puts before each message it prints and of the blank
// after it: "2026-12-12 14:01:14" (2.5 and later) or "Mon Mar  2 10:15:34 2020" (before), with
// " us=" and the microseconds from verb 4 on. 0 when `line` does not begin with one.
size_t timestampLength(const std::string& line) {
    size_t length;
    if (hasShape(line, "0000-00-00 00:00:00")) {
        length = 19;
    } else if (hasShape(line, "AAA AAA _0 00:00:00 0000")) {
        length = 24;
    } else {
        return 0;
    }
    if (line.compare(length, 4, " us=") == 0) {
        size_t end = length + 4;
        while (end < line.size() && end < length + 10 && isDigit(line[end])) {
            ++end;
        }
        if (end == length + 4) {
            return 0;
        }
        length = end;
    }
    return length < line.size() && line[length] == ' ' ? length + 1 : 0;
}

// The message of a line OpenVPN printed itself, after its timestamp; false for any other line.
bool messageOf(const std::string& line, std::string& message) {
    const size_t length = timestampLength(line);
    if (length == 0) {
        return false;
    }
    message = line.substr(length);
    return true;
}

// `text` cut at every `separator`, empty pieces included.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    for (size_t end; (end = text.find(separator, begin)) != std::string::npos; begin = end + 1) {
        pieces.push_back(text.substr(begin, end - begin));
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

// The words of one pushed option, as OpenVPN separates them: at runs of white space.
std::vector<std::string> wordsOf(const std::string& option) {
    std::vector<std::string> words;
    size_t begin = 0;
    while ((begin = option.find_first_not_of(" \t\r\n\v\f", begin)) != std::string::npos) {
        const size_t end = option.find_first_of(" \t\r\n\v\f", begin);
        words.push_back(option.substr(begin, end - begin));
        begin = end;
    }
    return words;
}

// 7 to 15 digits and dots: the address texts the route and DNS details carry.
bool isAddressText(const std::string& text) {
    return text.size() >= 7 && text.size() <= 15 &&
           text.find_first_not_of("0123456789.") == std::string::npos;
}

bool isNumber(const std::string& text) {
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > digits &&
           text.find_first_not_of("0123456789", digits) == std::string::npos;
}

std::string routeDetail(const std::string& destination, const std::string& gateway,
                        const std::string& mask) {
    return "dst=" + destination + ",gw=" + gateway + ",mask=" + mask;
}

// A contiguous, non-empty IPv4 netmask such as 255.255.255.0.
bool isNetmask(const std::string& text) {
    in_addr address;
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return false;
    }
    const uint32_t value = ntohl(address.s_addr);
    const uint32_t hostBits = ~value;
    return value != 0 && (hostBits & (hostBits + 1)) == 0;
}

// "RESOLVE: Cannot resolve host address: <host>:<port> (<error>)": the lookup of a remote,
// which always has a port. A lookup without one (a pushed route's network named by the server)
// is no failure to reach the server.
bool isServerResolveFailure(const std::string& message) {
    if (!startsWith(message, cResolveFailure) || !endsWith(message, ")")) {
        return false;
    }
    const size_t from = std::char_traits<char>::length(cResolveFailure);
    const size_t open = message.find(" (", from);
    if (open == std::string::npos) {
        return false;
    }
    const std::string hostAndPort = message.substr(from, open - from);
    const size_t colon = hostAndPort.rfind(':');
    return colon != std::string::npos && colon > 0 && colon + 1 < hostAndPort.size() &&
           hostAndPort.find(' ', colon) == std::string::npos;
}

// "SIGUSR1[soft,<reason>] received, process restarting": the connection attempt is over.
bool isRestart(const std::string& message) {
    return startsWith(message, "SIG") && message.find('[') != std::string::npos &&
           endsWith(message, cRestartEnd);
}

// The options of a "PUSH: Received control message: 'PUSH_REPLY,...'" message, in order;
// false for any other message.
bool pushedOptionsOf(const std::string& message, std::vector<std::string>& options) {
    const size_t from = std::char_traits<char>::length(cPushReply);
    if (!startsWith(message, cPushReply) || message.size() <= from || !endsWith(message, "'")) {
        return false;
    }
    const std::string text = message.substr(from, message.size() - from - 1);
    options.clear();
    if (text.empty()) {
        return true;
    }
    if (text[0] != ',') {
        return false;
    }
    options = splitAt(text.substr(1), ',');
    return true;
}

}  // namespace

OvpnLogsProcessor::OvpnLogsProcessor(boost::shared_ptr<api::ANotificationChannel> channel,
                                     boost::shared_ptr<api::AConcurrentArray> logArray)
    : lineDelimiter("\r\n") {
    if (!logArray) {
        throw std::invalid_argument("The AConcurrentArray instance can not be NULL");
    }
    if (!channel) {
        throw std::invalid_argument("The ANotificationChannel instance can not be NULL");
    }
    this->channel = channel;
    this->logArray = logArray;
    this->logArray->setMaxSize(cMaxStoredLines);
}

OvpnLogsProcessor::~OvpnLogsProcessor() { logConnection.disconnect(); }

void OvpnLogsProcessor::startReceivingLogs(api::AProcessManager* processManager) {
    if (processManager == nullptr) {
        return;
    }
    api::LogStreamingCallback callback =
        boost::bind(&OvpnLogsProcessor::receiveLogData, this, boost::placeholders::_1);
    // A run that ended without `stop` must not leave a second subscription behind: each line
    // would be examined twice.
    logConnection.disconnect();
    // A new OpenVPN run begins its first connection attempt (its output pump starts after this).
    resolveFailureReported = false;
    logConnection = processManager->subscribeOnLogStreaming(callback);
}

void OvpnLogsProcessor::stopReceivingLogs() { logConnection.disconnect(); }

bool OvpnLogsProcessor::isDataAvailable() { return !logArray->empty(); }

void OvpnLogsProcessor::receiveLogData(const char* data) {
    // A line split over two deliveries is put together again before it is examined.
    const std::string text = partialLine + (data != nullptr ? data : "");
    std::vector<std::string> lines;
    size_t begin = 0;
    size_t end;
    while ((end = text.find_first_of(lineDelimiter, begin)) != std::string::npos) {
        if (end > begin) {
            lines.push_back(text.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    partialLine = text.substr(begin);
    if (!lines.empty()) {
        logArray->push(std::move(lines));
    }
    // Every call examines at least one stored line, or leaves a route line waiting with
    // nothing stored after it.
    while (!logArray->empty()) {
        processNextLine();
    }
}

void OvpnLogsProcessor::processNextLine() {
    if (pendingRouteLine.empty() && logArray->empty()) {
        return;
    }
    std::string line;
    if (!pendingRouteLine.empty()) {
        line.swap(pendingRouteLine);
    } else {
        line = logArray->pop();
    }

    std::string message;
    if (isRouteLine(line, message)) {
        if (logArray->empty()) {
            pendingRouteLine = line;  // its status is the line after it
            return;
        }
        const std::string detail = getRouteInfo(message);
        const std::string next = logArray->pop();
        std::string nextMessage;
        if (isRouteLine(next, nextMessage)) {
            pendingRouteLine = next;
        }
        const bool existed = isRouteExistsLine(next);
        switch (getRouteCommandType(message)) {
            case RouteAdd:
                channel->notifyStateChanges(existed ? api::RouteAddExists : api::RouteAdded,
                                            detail);
                break;
            case RouteDelete:
                if (existed) {
                    channel->notifyStateChanges(api::RouteDeleteExists, detail);
                }
                break;
            case RouteOther:
                break;
        }
        return;
    }
    if (!messageOf(line, message)) {
        return;
    }

    if (isRestart(message)) {
        resolveFailureReported = false;
        return;
    }

    if (isServerResolveFailure(message)) {
        // One report per connection attempt, however many lookups failed in it.
        if (!resolveFailureReported) {
            resolveFailureReported = true;
            channel->notifyStateChanges(
                api::HostResolveFailed,
                message.substr(std::char_traits<char>::length(cResolveLabel)));
        }
        return;
    }

    std::vector<std::string> options;
    if (pushedOptionsOf(message, options)) {
        const std::string servers = getDnsInfo(options);
        const std::string gateway = getGatewayInfo(options, line);
        if (!servers.empty()) {
            channel->notifyStateChanges(api::DnsServersPushed, servers);
        }
        if (!gateway.empty()) {
            channel->notifyStateChanges(api::GatewayPushed, gateway);
        }
    }
}

bool OvpnLogsProcessor::isRouteLine(const std::string& line, std::string& message) {
    return messageOf(line, message) &&
           (startsWith(message, cBsdRoute) || startsWith(message, cNetlinkRouteAdd) ||
            startsWith(message, cNetlinkRouteDelete));
}

OvpnLogsProcessor::RouteCommand OvpnLogsProcessor::getRouteCommandType(const std::string& message) {
    if (startsWith(message, cNetlinkRouteAdd)) {
        return RouteAdd;
    }
    if (startsWith(message, cNetlinkRouteDelete)) {
        return RouteDelete;
    }
    const std::vector<std::string> words = splitAt(message, ' ');
    if (words[1] == "add" || words[1] == "ADD") {
        return RouteAdd;
    }
    if (words[1] == "delete" || words[1] == "DELETE") {
        return RouteDelete;
    }
    return RouteOther;
}

std::string OvpnLogsProcessor::getRouteInfo(const std::string& message) {
    const std::vector<std::string> words = splitAt(message, ' ');
    if (startsWith(message, cBsdRoute)) {
        // macOS: "/sbin/route add -net 10.8.0.1 10.8.0.5 255.255.255.255".
        if (words.size() == 6 &&
            (equalsIgnoringCase(words[1], "add") || equalsIgnoringCase(words[1], "delete")) &&
            equalsIgnoringCase(words[2], "-net") && isAddressText(words[3]) &&
            isAddressText(words[4]) && isAddressText(words[5])) {
            return routeDetail(words[3], words[4], words[5]);
        }
        return routeDetail("", "", "");
    }
    // Linux: "net_route_v4_add: 10.9.0.0/24 via 10.8.0.1 dev [NULL] table 0 metric -1".
    if (words.size() == 10 && words[2] == "via" && words[4] == "dev" && !words[5].empty() &&
        words[6] == "table" && isNumber(words[7]) && words[8] == "metric" && isNumber(words[9]) &&
        isAddressText(words[3])) {
        const size_t slash = words[1].find('/');
        std::string prefixLength = slash == std::string::npos ? "" : words[1].substr(slash + 1);
        const std::string destination = words[1].substr(0, slash);
        if (isAddressText(destination) && !prefixLength.empty() && prefixLength.size() <= 2 &&
            isNumber(prefixLength) && prefixLength[0] != '-') {
            try {
                return routeDetail(destination, words[3],
                                   NetworkUtility::convertMaskSuffixToMask(prefixLength));
            } catch (const std::exception&) {
                // a prefix length above 32 reads as an unknown route
            }
        }
    }
    return routeDetail("", "", "");
}

bool OvpnLogsProcessor::isRouteExistsLine(const std::string& line) {
    std::string message;
    if (messageOf(line, message)) {
        return message == cNetlinkRouteExists;
    }
    // The route program's own answer (macOS), which OpenVPN passes on without a timestamp:
    // "add net 10.8.0.1: gateway 10.8.0.5: File exists".
    return endsWith(line, ": File exists");
}

std::string OvpnLogsProcessor::getDnsInfo(const std::vector<std::string>& options) {
    std::string servers;
    for (const std::string& option : options) {
        const std::vector<std::string> words = wordsOf(option);
        if (words.size() == 3 && words[0] == "dhcp-option" && equalsIgnoringCase(words[1], "DNS") &&
            isAddressText(words[2])) {
            servers += (servers.empty() ? "" : ",") + words[2];
        }
    }
    return servers;
}

std::string OvpnLogsProcessor::getGatewayInfo(const std::vector<std::string>& options,
                                              const std::string& line) {
    std::string second;
    std::string routeGateway;
    for (const std::string& option : options) {
        const std::vector<std::string> words = wordsOf(option);
        if (words.size() == 3 && words[0] == "ifconfig" && isAddressText(words[1]) &&
            isAddressText(words[2])) {
            second = words[2];
        } else if (words.size() == 2 && words[0] == "route-gateway" && isAddressText(words[1]) &&
                   routeGateway.empty()) {
            routeGateway = words[1];
        }
    }
    if (second.empty()) {
        api::ALogger::instance()->info(
            typeid(OvpnLogsProcessor).name(),
            "Received PUSH_REPLY message does not contain gateway tunnel info:\n" + line);
        return second;
    }
    // With "topology subnet" the second ifconfig value is the netmask; the gateway is pushed
    // as route-gateway.
    if (isNetmask(second) && !routeGateway.empty()) {
        return routeGateway;
    }
    return second;
}

}  // namespace management
}  // namespace ostrel
