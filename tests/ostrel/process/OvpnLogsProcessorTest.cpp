// The OpenVPN output parser: which lines raise which events, however the output is cut into
// deliveries.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Construction.h"
#include "EngineLogRecorder.h"
#include "EventRecordingChannel.h"
#include "FakeEngine.h"
#include "Shell.h"
#include "management/openvpn-mgmt/OvpnLogsProcessor.h"
#include "management/queues/CConcurrentArray.h"

using ostrel::api::ENotificationTypes;
using ostrel::management::CConcurrentArray;
using ostrel::management::OvpnLogsProcessor;
using testsupport::EventRecordingChannel;
using Event = EventRecordingChannel::Event;

namespace ostrel {
namespace api {
// Names the kind in assertion messages.
void PrintTo(ENotificationTypes kind, std::ostream* os) { *os << "kind " << int(kind); }
}  // namespace api
}  // namespace ostrel

namespace {

using namespace ostrel::api;

// Each Parser owns a fresh channel and array, so every check that builds its own Parser starts
// from no events and no stored lines.
struct Parser {
    boost::shared_ptr<EventRecordingChannel> channel = boost::make_shared<EventRecordingChannel>();
    // The 100 given here does not stay: the last test expects constructing a processor over an
    // array to leave its bound at 2048.
    boost::shared_ptr<CConcurrentArray> array = boost::make_shared<CConcurrentArray>(100);
    // Declared after the channel and array so that, with members initialized in declaration order,
    // the processor receives both already made.
    OvpnLogsProcessor processor{channel, array};

    // Each delivery goes in as a C string, one call per delivery in order. The returned list is
    // every event since this Parser was made, not only those from this call, so comparing it with
    // a case's expected list checks the whole history.
    std::vector<Event> feed(const std::vector<std::string>& deliveries) {
        for (const std::string& delivery : deliveries) {
            processor.receiveLogData(delivery.c_str());
        }
        return channel->events();
    }
};

std::string route(const std::string& dst, const std::string& gw, const std::string& mask) {
    return "dst=" + dst + ",gw=" + gw + ",mask=" + mask;
}

// OpenVPN 2.6's timestamp before each message (macOS's OpenVPN 2.4: "Mon Mar  2 10:15:34 2020").
const std::string T = "2026-12-12 14:01:14 ";
// Used wherever a case needs the macOS form. Its trailing space, like T's, separates the timestamp
// from the message that follows.
const std::string M = "Mon Mar  2 10:15:34 2020 ";

const std::string cSubnetPush =
    T +
    "PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS "
    "10.8.0.1,dhcp-option DNS 10.8.0.2,route 10.9.0.0 255.255.255.0,redirect-gateway "
    "def1,route-gateway 10.8.0.1,topology subnet,ifconfig 10.8.0.2 255.255.255.0,peer-id "
    "1,cipher AES-256-GCM,protocol-flags cc-exit tls-ekm dyn-tls-crypt,tun-mtu 1500'";
const std::string cNet30Push =
    T +
    "PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS "
    "10.8.0.1,route 10.9.0.0 255.255.255.0,route 10.8.0.1,topology net30,ifconfig 10.8.0.6 "
    "10.8.0.5,peer-id 0,cipher AES-256-GCM,protocol-flags cc-exit tls-ekm "
    "dyn-tls-crypt,tun-mtu 1500'";
// The text after "RESOLVE: " that a HostResolveFailed event carries. A failure line without that
// label is expected to raise nothing.
const std::string cResolveDetail =
    "Cannot resolve host address: vpn.example.invalid:1194 (Temporary failure in name "
    "resolution)";
// In ResolveFailureOncePerAttempt, three failures before the restart lines and two after them are
// expected to give exactly two events, one per side.
const std::string cRestart =
    "SIGUSR1[soft,Could not determine IPv4/IPv6 protocol] received, process restarting";

// The name appears in failure messages through SCOPED_TRACE. Output uses "\n" line ends only; the
// test's helpers turn it into each delivery form. The expected list holds every event, in order.
struct OutputCase {
    const char* name;
    std::string output;  // as OpenVPN writes it
    std::vector<Event> expected;
};

std::vector<OutputCase> outputCases() {
    // What the cases establish, in sum. A macOS route line raises nothing until the following line
    // decides. "File exists" after an add gives RouteAddExists; after a delete it gives
    // RouteDeleteExists; a plain delete gives nothing. The route verbs may be upper case, but
    // "/sbin/route" and the other keywords must match case exactly. A line counts only behind one
    // of the two timestamp forms, optionally with "us=" and digits. Text a server controls, echoed
    // inside other messages, raises nothing.
    return {
        {"MacRouteAdded",
         M + "/sbin/route add -net 0.0.0.0 10.8.0.5 128.0.0.0\n"
             "add net 0.0.0.0: gateway 10.8.0.5\n",
         {{RouteAdded, route("0.0.0.0", "10.8.0.5", "128.0.0.0")}}},
        {"MacRouteAddExists",
         M + "/sbin/route add -net 10.8.0.1 10.8.0.5 255.255.255.255\n"
             "add net 10.8.0.1: gateway 10.8.0.5: File exists\n",
         {{RouteAddExists, route("10.8.0.1", "10.8.0.5", "255.255.255.255")}}},
        {"MacRouteDeleted",
         M + "/sbin/route delete -net 10.8.0.1 10.8.0.5 255.255.255.255\n"
             "delete net 10.8.0.1: gateway 10.8.0.5\n",
         {}},
        {"MacRouteDeleteExists",
         M + "/sbin/route delete -net 10.8.0.1 10.8.0.5 255.255.255.255\n"
             "route: writing to routing socket: File exists\n",
         {{RouteDeleteExists, route("10.8.0.1", "10.8.0.5", "255.255.255.255")}}},
        {"MacRouteUpperCase",
         M + "/sbin/route ADD -NET 10.8.0.1 10.8.0.5 255.255.255.255\nok\n",
         {{RouteAdded, route("10.8.0.1", "10.8.0.5", "255.255.255.255")}}},
        {"MacRouteNotIPv4",
         M + "/sbin/route add -inet6 fd00::/64 -iface utun3\nadd net fd00::: gateway utun3\n",
         {{RouteAdded, route("", "", "")}}},
        {"MacRouteTextAfterMask",
         M + "/sbin/route add -net 10.8.0.0 10.8.0.5 255.255.255.0 -ifscope en0\nok\n",
         {{RouteAdded, route("", "", "")}}},
        {"MacRouteWithMicroseconds",
         "Mon Mar  2 10:15:34 2020 us=4711 /sbin/route add -net 10.8.0.1 10.8.0.5 "
         "255.255.255.255\nok\n",
         {{RouteAdded, route("10.8.0.1", "10.8.0.5", "255.255.255.255")}}},
        {"TwoRouteLinesInARow",
         M + "/sbin/route add -net 10.1.0.0 10.8.0.5 255.255.0.0\n" + M +
             "/sbin/route delete -net 10.2.0.0 10.8.0.5 255.255.0.0\n" + M +
             "/sbin/route add -net 10.3.0.0 10.8.0.5 255.255.0.0\n"
             "add net 10.3.0.0: gateway 10.8.0.5: File exists\n",
         {{RouteAdded, route("10.1.0.0", "10.8.0.5", "255.255.0.0")},
          {RouteAddExists, route("10.3.0.0", "10.8.0.5", "255.255.0.0")}}},
        {"RouteLineLastWaits", M + "/sbin/route add -net 10.1.0.0 10.8.0.5 255.255.0.0\n", {}},
        {"WordsAreCaseSensitive",
         M + "/SBIN/ROUTE add -net 10.1.0.0 10.8.0.5 255.255.0.0\nx\n" + T +
             "push: received control message: 'push_reply,dhcp-option DNS 10.8.0.1'\n" + T +
             "resolve: cannot resolve host address: vpn.example.invalid:1194 (x)\n" + T +
             "NET_ROUTE_V4_ADD: 10.9.0.0/24 via 10.8.0.1 dev [NULL] table 0 metric -1\nx\n",
         {}},
        {"LinesWithoutTimestampAreNotRead",
         "/sbin/route add -net 0.0.0.0 10.211.0.1 0.0.0.0\nx\n"
         "net_route_v4_add: 0.0.0.0/0 via 10.211.0.1 dev [NULL] table 0 metric -1\nx\n"
         "PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.211.0.9,ifconfig "
         "10.8.0.6 10.211.0.1'\n"
         "RESOLVE: " +
             cResolveDetail + "\n2026-12-12 14:01:14us=1 RESOLVE: " + cResolveDetail +
             "\n2026-12-12 14:01:14 us= RESOLVE: " + cResolveDetail +
             "\n2026-1-12 14:01:14 RESOLVE: " + cResolveDetail + "\n",
         {}},
        {"NetlinkRouteAdded",
         T + "net_route_v4_add: 10.9.0.0/24 via 10.8.0.1 dev [NULL] table 0 metric -1\n" + T +
             "Initialization Sequence Completed\n",
         {{RouteAdded, route("10.9.0.0", "10.8.0.1", "255.255.255.0")}}},
        {"NetlinkRouteWithMicroseconds",
         "2026-12-12 14:01:14 us=923517 net_route_v4_add: 10.9.0.0/24 via 10.8.0.1 dev tun0 "
         "table 0 metric 5\n" +
             T + "Initialization Sequence Completed\n",
         {{RouteAdded, route("10.9.0.0", "10.8.0.1", "255.255.255.0")}}},
        {"NetlinkRouteAddExists",
         T + "net_route_v4_add: 10.9.0.0/24 via 10.8.0.1 dev [NULL] table 0 metric -1\n" + T +
             "sitnl_send: rtnl: generic error (-17): File exists\n" + T +
             "NOTE: Linux route add command failed because route exists\n",
         {{RouteAddExists, route("10.9.0.0", "10.8.0.1", "255.255.255.0")}}},
        {"NetlinkRoutesInARow",
         T + "net_route_v4_add: 10.200.0.1/32 via 10.200.0.1 dev capv1 table 0 metric -1\n" + T +
             "net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric -1\n" + T +
             "net_route_v4_add: 128.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric -1\n" + T +
             "Initialization Sequence Completed\n",
         {{RouteAdded, route("10.200.0.1", "10.200.0.1", "255.255.255.255")},
          {RouteAdded, route("0.0.0.0", "10.8.0.1", "128.0.0.0")},
          {RouteAdded, route("128.0.0.0", "10.8.0.1", "128.0.0.0")}}},
        {"NetlinkRouteDeleted",
         T + "net_route_v4_del: 10.9.0.0/24 via 10.8.0.1 dev [NULL] table 0 metric -1\n" + T +
             "Closing TUN/TAP interface\n",
         {}},
        {"NetlinkBadPrefixLength",
         T + "net_route_v4_add: 10.9.0.0/40 via 10.8.0.1 dev [NULL] table 0 metric -1\nx\n",
         {{RouteAdded, route("", "", "")}}},
        {"NetlinkTextAfterMetric",
         T + "net_route_v4_add: 10.9.0.0/24 via 10.8.0.1 dev [NULL] table 0 metric -1 x\nx\n",
         {{RouteAdded, route("", "", "")}}},
        {"NetlinkOtherLinesAreNoRoutes",
         T + "net_route_v4_best_gw query: dst 0.0.0.0\n" + T +
             "net_route_v6_add: fd00::/64 via :: dev [NULL] table 0 metric -1\n" + T +
             "net_addr_v4_add: 10.8.0.2/24 dev tun0\n" + T + "RESOLVE: " + cResolveDetail + "\n",
         {{HostResolveFailed, cResolveDetail}}},
        {"PushReplySubnetTwoDns",
         cSubnetPush + "\n",
         {{DnsServersPushed, "10.8.0.1,10.8.0.2"}, {GatewayPushed, "10.8.0.1"}}},
        {"PushReplyNet30",
         cNet30Push + "\n",
         {{DnsServersPushed, "10.8.0.1"}, {GatewayPushed, "10.8.0.5"}}},
        {"PushReplySubnetWithoutRouteGateway",
         T + "PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 9.9.9.9,topology "
             "subnet,ifconfig 10.8.0.2 255.255.255.0'\n",
         {{DnsServersPushed, "9.9.9.9"}, {GatewayPushed, "255.255.255.0"}}},
        {"PushReplyLowerCaseDnsOption",
         T + "PUSH: Received control message: 'PUSH_REPLY,dhcp-option dns 9.9.9.9,ping 10'\n",
         {{DnsServersPushed, "9.9.9.9"}}},
        {"PushReplyGatewayOnly",
         T + "PUSH: Received control message: 'PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,peer-id 0'\n",
         {{GatewayPushed, "10.8.0.5"}}},
        {"PushReplyNothingKnown",
         T + "PUSH: Received control message: 'PUSH_REPLY,ping 10,ping-restart 60'\n",
         {}},
        {"PushReplyOnlyWholeOptionsCount",
         T + "PUSH: Received control message: 'PUSH_REPLY,echo dhcp-option DNS 10.211.0.9,"
             "setenv-safe X ifconfig 10.8.0.9 10.211.0.1,route-gateway 10.211.0.1 x,dhcp-option "
             "DNS 10.8.0.1 x,ifconfig 10.8.0.6 10.8.0.5,dhcp-option DNS 10.8.0.53'\n",
         {{DnsServersPushed, "10.8.0.53"}, {GatewayPushed, "10.8.0.5"}}},
        {"ResolveFailure",
         T + "RESOLVE: " + cResolveDetail + "\n",
         {{HostResolveFailed, cResolveDetail}}},
        {"ResolveFailureOncePerAttempt",
         T + "RESOLVE: " + cResolveDetail + "\n" + T + "RESOLVE: " + cResolveDetail + "\n" + T +
             "RESOLVE: " + cResolveDetail + "\n" + T + "Could not determine IPv4/IPv6 protocol\n" +
             T + cRestart + "\n" + T + "Restart pause, 1 second(s)\n" + T +
             "RESOLVE: " + cResolveDetail + "\n" + T + "RESOLVE: " + cResolveDetail + "\n",
         {{HostResolveFailed, cResolveDetail}, {HostResolveFailed, cResolveDetail}}},
        {"ResolveFailureWithoutItsLabel",
         T + "Cannot resolve host address: vpn.example.invalid:1194 (nodename nor servname "
             "provided, or not known)\n",
         {}},
        {"PushedRouteNameNotResolved",
         T +
             "RESOLVE: Cannot resolve host address: evil.example.invalid: (Name or service not "
             "known)\n" +
             T + "route: failed to parse/resolve route for host/network: evil.example.invalid\n",
         {}},
        {"FileExistsAloneIsNothing",
         T + "sitnl_send: rtnl: generic error (-17): File exists\n",
         {}},
        // What a server controls, echoed by OpenVPN inside its own messages: its certificate's
        // names, its pushed options and its control messages.
        {"ForgedRouteInCertificateName",
         T + "VERIFY OK: depth=0, CN=net_route_v4_add: 0.0.0.0/0 via 10.211.0.1 x\n" + T +
             "sitnl_send: rtnl: generic error (-17): File exists\n" + T +
             "[net_route_v4_add: 0.0.0.0/0 via 10.211.0.1 x] Peer Connection Initiated with "
             "[AF_INET]10.201.0.1:1194\n" +
             T + "VERIFY OK: depth=0, CN=/sbin/route add -net 0.0.0.0 10.211.0.1 0.0.0.0\n",
         {}},
        {"ForgedPushReplyAndResolveInCertificateName",
         T +
             "VERIFY OK: depth=0, CN=PUSH: Received control message: 'PUSH_REPLY,dhcp-option "
             "DNS 10.211.0.9,ifconfig 10.8.0.6 10.211.0.1'\n" +
             T + "VERIFY OK: depth=0, O=x, CN=PUSH_REPLY,ifconfig 1.2.3.4 10.211.0.1\n" + T +
             "VERIFY OK: depth=0, CN=RESOLVE: " + cResolveDetail + "\n",
         {}},
        {"ForgedLinesInPushedOptions",
         T +
             "Options error: Unrecognized option or missing or extra parameter(s) in "
             "[PUSH-OPTIONS]:1: net_route_v4_add: 0.0.0.0/0 via 10.211.0.1 dev [NULL] table 0 "
             "metric -1 (2.6.14)\n" +
             T + "AUTH: Received control message: AUTH_FAILED,RESOLVE: " + cResolveDetail + "\n" +
             T +
             "echo:msg PUSH: Received control message: 'PUSH_REPLY,ifconfig 10.8.0.6 "
             "10.211.0.1'\n",
         {}},
        {"ForgedRouteStatus",
         T + "net_route_v4_add: 10.9.0.0/24 via 10.8.0.1 dev [NULL] table 0 metric -1\n" + T +
             "VERIFY OK: depth=0, CN=sitnl_send: rtnl: generic error (-17): File exists\n",
         {{RouteAdded, route("10.9.0.0", "10.8.0.1", "255.255.255.0")}}},
    };
}

// Cuts `output` into the given deliveries.
std::vector<std::string> cut(const std::string& output, std::vector<size_t> at) {
    // Each cut position ends one piece and begins the next.
    std::vector<std::string> pieces;
    size_t begin = 0;
    // Appending the length makes the last piece run to the end. For "abcd": {1} gives "a","bcd";
    // {0} gives "","abcd"; {4} gives "abcd",""; so empty deliveries are fed too.
    at.push_back(output.size());
    for (size_t end : at) {
        pieces.push_back(output.substr(begin, end - begin));
        begin = end;
    }
    return pieces;
}

// Each line ended as the process manager delivers it: "\r\n" after the line, after its own
// "\r" when it has one.
std::vector<std::string> asPumpDelivers(const std::string& output) {
    // Mirrors a process manager that hands over one line per delivery.
    std::vector<std::string> lines;
    size_t begin = 0;
    size_t end;
    while ((end = output.find('\n', begin)) != std::string::npos) {
        // Empty lines are dropped, and text after the last "\n" is never delivered. For example
        // "a\n\nb\n" becomes "a\r\n","b\r\n".
        if (end > begin) lines.push_back(output.substr(begin, end - begin) + "\r\n");
        begin = end + 1;
    }
    return lines;
}

// "a\nb\n" becomes "a\r\nb\r\n", giving output in the line-end form Windows-style pipes deliver.
std::string withCrLf(const std::string& output) {
    std::string converted;
    for (char c : output) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

// Each case must give the same events line by line, in one delivery, with CRLF ends, cut once at
// every position, and cut around every single CRLF byte.
TEST(OvpnLogsProcessorTest, OutputLinesRaiseTheirEventsHoweverTheyAreDelivered) {
    testsupport::EngineLogRecorder log;
    for (const OutputCase& c : outputCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parser().feed(asPumpDelivers(c.output)), c.expected) << "line by line";
        EXPECT_EQ(Parser().feed({c.output}), c.expected) << "all lines in one delivery";
        EXPECT_EQ(Parser().feed({withCrLf(c.output)}), c.expected) << "CRLF line ends";
        // i runs to size inclusive, so the cuts at 0 and at the end add an empty first or last
        // delivery. ASSERT ends the test at the first failing cut, so a break is not reported once
        // per position.
        for (size_t i = 0; i <= c.output.size(); ++i) {
            ASSERT_EQ(Parser().feed(cut(c.output, {i})), c.expected) << "cut at " << i;
        }
        const std::string crlf = withCrLf(c.output);
        // Two adjacent cuts isolate one byte in its own delivery. The second cut stays below the
        // length, and the pairs include one that parts a "\r" from its "\n".
        for (size_t i = 0; i + 1 < crlf.size(); ++i) {
            ASSERT_EQ(Parser().feed(cut(crlf, {i, i + 1})), c.expected)
                << "CRLF cut at " << i << " and " << i + 1;
        }
    }
}

// A macOS route line's outcome depends on the next non-empty line, so nothing may be raised while
// it waits.
TEST(OvpnLogsProcessorTest, RouteLineWaitsForTheLineAfterIt) {
    Parser parser;
    parser.feed({M + "/sbin/route add -net 10.8.0.1 10.8.0.5 255.255.255.255\r\n"});
    EXPECT_TRUE(parser.channel->events().empty());
    // A bare line end and an empty delivery are not that next line: still no event, and the route
    // line keeps waiting for the line that decides it.
    parser.feed({"\r\n", ""});
    EXPECT_TRUE(parser.channel->events().empty());
    parser.feed({"add net 10.8.0.1: gateway 10.8.0.5: File exists\r\n"});
    EXPECT_EQ(
        parser.channel->events(),
        (std::vector<Event>{{RouteAddExists, route("10.8.0.1", "10.8.0.5", "255.255.255.255")}}));
}

// Each OpenVPN run begins with a connection attempt of its own: its first resolve failure is
// reported even when the last attempt of the run before had one.
TEST(OvpnLogsProcessorTest, NewRunBeginsANewConnectionAttempt) {
    // The fake process manager delivers lines to whatever processor has started on it; the journal
    // is only what it needs to be built.
    testsupport::FakeProcessManager process(std::make_shared<testsupport::Journal>());
    Parser parser;
    const std::string failure = T + "RESOLVE: " + cResolveDetail + "\r\n";
    parser.processor.start(&process);
    // The second identical failure in the same run is the same attempt and raises nothing.
    process.lines(failure.c_str());
    process.lines(failure.c_str());
    parser.processor.stop();
    // Once stopped, the processor no longer receives output, so this line raises nothing at all.
    process.lines(failure.c_str());  // no longer subscribed
    // Starting again begins a new attempt: the first failure after it is reported again and the
    // second is not. That makes two events in total.
    parser.processor.start(&process);
    process.lines(failure.c_str());
    process.lines(failure.c_str());
    EXPECT_EQ(parser.channel->events(),
              std::vector<Event>(2, Event{HostResolveFailed, cResolveDetail}));
}

// A push reply with DNS but no gateway still raises its DNS event. The info log quotes the line as
// received, without its "\r\n", and is expected exactly once.
TEST(OvpnLogsProcessorTest, PushReplyWithoutGatewayIsLogged) {
    testsupport::EngineLogRecorder log;
    const std::string line =
        T + "PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.1,ping 10'";
    Parser parser;
    parser.feed({line + "\r\n"});
    EXPECT_EQ(
        log.count(testsupport::EngineLogRecorder::Info,
                  "Received PUSH_REPLY message does not contain gateway tunnel info:\n" + line),
        1u);
    EXPECT_EQ(parser.channel->events(), (std::vector<Event>{{DnsServersPushed, "10.8.0.1"}}));
}

// The pieces end in "\r" alone, so the whole delivery holds far more separate elements than the
// processor's array bound, with only the final "\r\n" ending a line.
TEST(OvpnLogsProcessorTest, OneDeliveryOfManyPiecesKeepsTheNewestWithinTheBound) {
    testsupport::EngineLogRecorder log;
    Parser parser;
    std::string delivery;
    // 200000 is well beyond the 2048 bound the last test expects the processor to set.
    for (int i = 0; i < 200000; ++i) {
        delivery += "piece " + std::to_string(i) + "\r";
    }
    delivery += T + "PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.1'\r\n";
    // The test expects one error naming piece 0 and a DNS event from the final line. It also
    // expects the array to be left empty once the delivery has been handled.
    parser.feed({delivery});
    // The oldest pieces go with one log line; the newest line is still examined.
    EXPECT_EQ(log.count(testsupport::EngineLogRecorder::Error,
                        "The array reached it max size. Removing first element - piece 0"),
              1u);
    EXPECT_EQ(parser.channel->events(), (std::vector<Event>{{DnsServersPushed, "10.8.0.1"}}));
    EXPECT_TRUE(parser.array->empty());
}

// The file is read from OUTPUT_FIXTURES_DIR; the expected list holds every event the whole output
// raises, in order.
struct FixtureCase {
    const char* file;
    std::vector<Event> expected;
};

// Whole OpenVPN outputs: Linux ones captured from Debian's OpenVPN 2.6 in test namespaces, and
// a macOS one in the form OpenVPN 2.4 prints there ("/sbin/route" and route's own answer).
TEST(OvpnLogsProcessorTest, WholeOpenVpnOutputsRaiseTheirEvents) {
    testsupport::EngineLogRecorder log;
    // One per connection attempt: OpenVPN looks the name up twice in each of its three.
    const std::vector<Event> resolveFailures(3, Event{HostResolveFailed, cResolveDetail});
    const std::vector<FixtureCase> fixtures = {
        {"linux-2.6-subnet.log",
         {{DnsServersPushed, "10.8.0.1,10.8.0.2"},
          {GatewayPushed, "10.8.0.1"},
          {RouteAdded, route("10.200.0.1", "10.200.0.1", "255.255.255.255")},
          {RouteAdded, route("0.0.0.0", "10.8.0.1", "128.0.0.0")},
          {RouteAdded, route("128.0.0.0", "10.8.0.1", "128.0.0.0")},
          {RouteAdded, route("10.9.0.0", "10.8.0.1", "255.255.255.0")}}},
        {"linux-2.6-route-exists.log",
         {{DnsServersPushed, "10.8.0.1,10.8.0.2"},
          {GatewayPushed, "10.8.0.1"},
          {RouteAdded, route("10.9.0.0", "10.8.0.1", "255.255.255.0")},
          {RouteAddExists, route("10.9.0.0", "10.8.0.1", "255.255.255.0")}}},
        {"linux-2.6-net30.log",
         {{DnsServersPushed, "10.8.0.1"},
          {GatewayPushed, "10.8.0.5"},
          {RouteAdded, route("10.9.0.0", "10.8.0.5", "255.255.255.0")},
          {RouteAdded, route("10.8.0.1", "10.8.0.5", "255.255.255.255")}}},
        {"linux-2.6-resolve-failure.log", resolveFailures},
        {"macos-2.4-net30.log",
         {{DnsServersPushed, "10.8.0.1,1.1.1.1"},
          {GatewayPushed, "10.8.0.5"},
          {RouteAdded, route("203.0.113.10", "192.168.1.1", "255.255.255.255")},
          {RouteAdded, route("0.0.0.0", "10.8.0.5", "128.0.0.0")},
          {RouteAdded, route("128.0.0.0", "10.8.0.5", "128.0.0.0")},
          {RouteAddExists, route("10.8.0.1", "10.8.0.5", "255.255.255.255")}}},
    };
    for (const FixtureCase& fixture : fixtures) {
        SCOPED_TRACE(fixture.file);
        const std::string output =
            testsupport::readFile(std::string(OUTPUT_FIXTURES_DIR) + "/" + fixture.file);
        // Stops the test when the file reads as empty, so the comparisons below never run against
        // no output.
        ASSERT_FALSE(output.empty());
        EXPECT_EQ(Parser().feed(asPumpDelivers(output)), fixture.expected);
        std::vector<std::string> bytes;
        // One byte per delivery is the finest cutting possible. It parts every "\r" from its "\n"
        // and every timestamp from its message.
        for (char c : output) bytes.push_back(std::string(1, c));
        EXPECT_EQ(Parser().feed(bytes), fixture.expected) << "one byte per delivery";
    }
}

TEST(OvpnLogsProcessorTest, ConstructorRefusesMissingDependencies) {
    auto channel = boost::make_shared<EventRecordingChannel>();
    auto array = boost::make_shared<CConcurrentArray>(100);
    struct Case {
        boost::shared_ptr<EventRecordingChannel> channel;
        boost::shared_ptr<CConcurrentArray> array;
        const char* message;
    };
    // With both dependencies null the array's message is expected, so the array is checked before
    // the channel.
    for (const Case& c :
         {Case{channel, nullptr, "The AConcurrentArray instance can not be NULL"},
          Case{nullptr, nullptr, "The AConcurrentArray instance can not be NULL"},
          Case{nullptr, array, "The ANotificationChannel instance can not be NULL"}}) {
        // The processor is built as a temporary inside the lambda; constructionError gives back
        // the message of what that construction throws.
        EXPECT_EQ(testsupport::constructionError([&] { OvpnLogsProcessor(c.channel, c.array); }),
                  c.message);
    }
    // A valid construction must succeed and set the array's bound to 2048, replacing the 100 it
    // was made with.
    OvpnLogsProcessor processor(channel, array);
    EXPECT_EQ(array->getMaxSize(), 2048u);
}

}  // namespace
