#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <string>
#include <vector>

#include "api/AConcurrentArray.h"
#include "api/ALogProcessor.h"
#include "api/ANotificationChannel.h"

namespace ostrel {
namespace management {

// Turns OpenVPN's output into state changes: the routes OpenVPN adds and deletes (the
// "/sbin/route" form and the netlink "net_route_v4_add:" form) and whether they existed
// already, failures to resolve the server's name (one per connection attempt), and the DNS
// servers and the tunnel gateway that the server pushes.
//
// Only what OpenVPN prints itself is read as structure: a line counts when it begins with
// OpenVPN's timestamp and the message after it begins with the words OpenVPN prints there.
// Text a peer controls (a certificate's names, pushed options) never begins a line, because
// OpenVPN strips line ends from it, so it can never pass for one of those messages. The only
// lines without a timestamp that are read are the status lines of the route program OpenVPN
// runs (macOS).
//
// All operations but start/stop run on the process manager's output pump (or, in tests, on
// one caller's thread): one delivery at a time, so the carried-over text and the waiting route
// line need no lock. Notifications go out through the channel and run on its threads.
class OvpnLogsProcessor : public api::ALogProcessor {
public:
    // Throws std::invalid_argument for a null array (tested first) or channel. Sets the array's
    // bound to 2048 lines.
    OvpnLogsProcessor(boost::shared_ptr<api::ANotificationChannel> channel,
                      boost::shared_ptr<api::AConcurrentArray> logArray);
    ~OvpnLogsProcessor() override;

    // Takes a piece of output. Complete lines (ended by any run of "\r" and "\n") are stored,
    // text after the last line end waits for the next delivery, and every stored line that can
    // be examined is examined, in order.
    void receiveLogData(const char* data) override;
    // Examines one stored line. A route line waits until the line after it has arrived.
    void processNextLine() override;
    bool isDataAvailable() override;
    // Subscribes to the process manager's output (null: nothing), replacing the earlier
    // subscription. Caller's thread of the process manager's `start`.
    void startReceivingLogs(api::AProcessManager* processManager) override;
    // Ends that subscription. Any thread.
    void stopReceivingLogs() override;

private:
    enum RouteCommand { RouteAdd = 1, RouteDelete = 2, RouteOther = 3 };

    // Whether `line` is OpenVPN's report of a route command it runs (its message in `message`).
    static bool isRouteLine(const std::string& line, std::string& message);
    static RouteCommand getRouteCommandType(const std::string& message);
    static std::string getRouteInfo(const std::string& message);
    // Whether the line after a route line says that the route existed already.
    static bool isRouteExistsLine(const std::string& line);
    // The pushed options of a "PUSH_REPLY" message, one text per option.
    static std::string getDnsInfo(const std::vector<std::string>& options);
    std::string getGatewayInfo(const std::vector<std::string>& options, const std::string& line);

    boost::shared_ptr<api::ANotificationChannel> channel;
    boost::shared_ptr<api::AConcurrentArray> logArray;
    const char* lineDelimiter;
    std::string pendingRouteLine;
    std::string partialLine;
    // A resolve failure was reported in the current connection attempt: OpenVPN prints one
    // line per lookup, two or more per attempt. Cleared when OpenVPN restarts the attempt.
    bool resolveFailureReported = false;
    boost::signals2::connection logConnection;
};

}  // namespace management
}  // namespace ostrel
