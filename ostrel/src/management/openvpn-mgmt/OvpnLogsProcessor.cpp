#include "management/openvpn-mgmt/OvpnLogsProcessor.h"

#include <arpa/inet.h>

#include <boost/bind/bind.hpp>
#include <cstdint>
#include <regex>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "api/ALogger.h"
#include "api/AProcessManager.h"
#include "utility/NetworkUtility.h"
#include "utility/StringUtility.h"

namespace ostrel {
namespace management {

namespace {

const size_t cMaxStoredLines = 2048;

const std::regex::flag_type cSyntax = std::regex::ECMAScript | std::regex::icase;

bool contains(const std::string& text, const char* part) {
    return StringUtility::stringContainsSubstring(text, part, 0);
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

    bool haveA = false;
    api::ENotificationTypes kindA = api::OvpnProcessStarted;
    std::string detailA;
    bool haveB = false;
    std::string detailB;

    if (isRouteLine(line)) {
        if (logArray->empty()) {
            pendingRouteLine = line;  // its status is the line after it
            return;
        }
        detailA = getRouteInfo(line);
        const std::string next = logArray->pop();
        if (isRouteLine(next)) {
            pendingRouteLine = next;
        }
        const bool existed = contains(next, "File exists");
        switch (getRouteCommandType(line)) {
            case RouteAdd:
                haveA = true;
                kindA = existed ? api::RouteAddExists : api::RouteAdded;
                break;
            case RouteDelete:
                haveA = existed;
                kindA = api::RouteDeleteExists;
                break;
            case RouteOther:
                break;
        }
    }

    if (contains(line, "Cannot resolve host address:")) {
        haveA = true;
        kindA = api::HostResolveFailed;
        const size_t marker = line.find("RESOLVE:");
        // The character after the colon (a blank) is not part of the detail.
        const size_t from = marker == std::string::npos ? line.size() : marker + 9;
        detailA = from < line.size() ? line.substr(from) : std::string();
    }

    if (contains(line, "PUSH_REPLY")) {
        detailA = getDnsInfo(line);
        if (!detailA.empty()) {
            haveA = true;
            kindA = api::DnsServersPushed;
        }
        detailB = getGatewayInfo(line);
        haveB = !detailB.empty();
    }

    if (haveA) {
        channel->notifyStateChanges(kindA, detailA);
    }
    if (haveB) {
        channel->notifyStateChanges(api::GatewayPushed, detailB);
    }
}

bool OvpnLogsProcessor::isRouteLine(const std::string& line) {
    return contains(line, "/sbin/route") || contains(line, "net_route_v4_add:") ||
           contains(line, "net_route_v4_del:");
}

OvpnLogsProcessor::RouteCommand OvpnLogsProcessor::getRouteCommandType(const std::string& line) {
    if (contains(line, " ADD ") || contains(line, " add ") || contains(line, "net_route_v4_add:")) {
        return RouteAdd;
    }
    if (contains(line, " DELETE ") || contains(line, " delete ") ||
        contains(line, "net_route_v4_del:")) {
        return RouteDelete;
    }
    return RouteOther;
}

std::string OvpnLogsProcessor::getRouteInfo(const std::string& line) {
    // macOS: ".../sbin/route add -net 10.8.0.1 10.8.0.5 255.255.255.255" at the end of the line.
    static const std::regex bsdForm(
        "route (add|delete) -net ([0-9\\.]{7,15}) ([0-9\\.]{7,15}) ([0-9\\.]{7,15})$", cSyntax);
    // Linux: "net_route_v4_add: 10.9.0.0/24 via 10.8.0.1 dev [NULL] table 0 metric -1".
    static const std::regex netlinkForm(
        "net_route_v4_(add|del): ([0-9\\.]{7,15})/([0-9]{1,2}) via ([0-9\\.]{7,15})( |$)", cSyntax);

    std::smatch match;
    if (contains(line, "/sbin/route")) {
        if (std::regex_search(line, match, bsdForm)) {
            return routeDetail(match[2], match[3], match[4]);
        }
    } else if (std::regex_search(line, match, netlinkForm)) {
        std::string prefixLength = match[3];
        try {
            return routeDetail(match[2], match[4],
                               NetworkUtility::convertMaskSuffixToMask(prefixLength));
        } catch (const std::exception&) {
            // a prefix length above 32 reads as an unknown route
        }
    }
    return routeDetail("", "", "");
}

std::string OvpnLogsProcessor::getDnsInfo(const std::string& line) {
    static const std::regex dnsOption("DNS ([0-9\\.]{7,15})+?", cSyntax);
    std::string servers;
    for (std::sregex_iterator it(line.begin(), line.end(), dnsOption), end; it != end; ++it) {
        if (!servers.empty()) {
            servers += ",";
        }
        servers += (*it)[1];
    }
    return servers;
}

std::string OvpnLogsProcessor::getGatewayInfo(const std::string& line) {
    static const std::regex ifconfigOption(",ifconfig ([0-9\\.]{7,15}) ([0-9\\.]{7,15})", cSyntax);
    static const std::regex routeGatewayOption(",route-gateway ([0-9\\.]{7,15})", cSyntax);

    std::string second;
    for (std::sregex_iterator it(line.begin(), line.end(), ifconfigOption), end; it != end; ++it) {
        second = (*it)[2];
    }
    if (second.empty()) {
        api::ALogger::instance()->info(
            typeid(OvpnLogsProcessor).name(),
            "Received PUSH_REPLY message does not contain gateway tunnel info:\n" + line);
        return second;
    }
    // With "topology subnet" the second ifconfig value is the netmask; the gateway is pushed
    // as route-gateway.
    std::smatch gateway;
    if (isNetmask(second) && std::regex_search(line, gateway, routeGatewayOption)) {
        return gateway[1];
    }
    return second;
}

}  // namespace management
}  // namespace ostrel
