// Every method of both services, one round trip each: the generated client's call, the
// generated processor's reply and the client's reading of it, byte for byte against the wire
// format written out by hand, and both messages decoded by the Python peer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Hex.h"
#include "InMemory.h"
#include "PythonPeer.h"
#include "Recording.h"

namespace {

using namespace testsupport;
using fw_request::BackendRequestClient;
using fw_request::BackendRequestProcessor;
using fw_response::BackendResponseClient;
using fw_response::BackendResponseProcessor;

// Both generated clients over one pair of memory buffers: calls go to `out`, replies come
// from `in`.
struct Clients {
    // out and in are declared before the two clients, so they are constructed first; the clients'
    // initializers use their protocols, and moving these members below them would hand over
    // protocols not yet built.
    MemoryProtocol out;
    MemoryProtocol in;
    // Both clients share the same buffers, and each row uses only one of them.
    BackendRequestClient request{in.protocol, out.protocol};
    BackendResponseClient response{in.protocol, out.protocol};

    // Only in is seeded, with the canned reply; out starts empty and collects what the client
    // writes.
    explicit Clients(const std::string& reply) : in(reply) {}
};

// isObfsProxy and obfsProxyCert are left at their defaults, which the golden call bytes and the
// Python line (isObfsProxy=0, obfsProxyCert=) expect.
fw_request::OvpnStartArgs startArgs() {
    fw_request::OvpnStartArgs a;
    a.configText = "a";
    a.isKillSwitch = 1;
    a.isForceDNSSetup = -1;
    a.obfsProxyHost = "h";
    a.obfsProxyPort = 443;
    return a;
}

// One method's full exchange: what the client must write and the processor read, what the
// processor must write and the client read, and how Python decodes each.
struct RoundTrip {
    bool requestService;
    // Sends the call with the generated client, reads the reply and shows the result.
    std::function<std::string(Clients&)> call;
    // The exact call bytes as spaced hex; spaces are only for reading and are removed by
    // bytesFromHex.
    std::string callHex;
    std::string replyHex;
    std::string result;  // of the recording handler, as the client returns it
    // The Python decoder's text for the call, also used as the row's trace label.
    std::string pythonCall;
    std::string pythonReply;
};

// Request rows come first, then response rows; every message carries sequence id 0, the only id
// the synchronous client sends.
const std::vector<RoundTrip>& roundTrips() {
    static const std::vector<RoundTrip> table = {
        {true, [](Clients& c) { return shownBool(c.request.start(9091, 4242)); },
         "80010001 00000005 7374617274 00000000"
         " 08 0001 00002383  0a 0002 0000000000001092  00",
         "80010002 00000005 7374617274 00000000  02 0000 01  00", "true",
         "call start 0 start_args(clientPort=9091, clientPid=4242)",
         "reply start 0 start_result(success=true)"},
        {true, [](Clients& c) { return c.request.stop(), std::string("void"); },
         "80010001 00000004 73746f70 00000000 00", "80010002 00000004 73746f70 00000000 00", "void",
         "call stop 0 stop_args()", "reply stop 0 stop_result()"},
        {true, [](Clients& c) { return shownBool(c.request.startOpenVPN(startArgs())); },
         "80010001 0000000c 73746172744f70656e56504e 00000000"
         " 0c 0001"
         "  0b 0001 00000001 61  08 0002 00000001  08 0003 ffffffff  08 0004 00000000"
         "  0b 0005 00000001 68  08 0006 000001bb  0b 0007 00000000  00"
         " 00",
         "80010002 0000000c 73746172744f70656e56504e 00000000  02 0000 01  00", "true",
         "call startOpenVPN 0 startOpenVPN_args(ovpnStartArgs=OvpnStartArgs(configText=a, "
         "isKillSwitch=1, isForceDNSSetup=-1, isObfsProxy=0, obfsProxyHost=h, obfsProxyPort=443,"
         " obfsProxyCert=))",
         "reply startOpenVPN 0 startOpenVPN_result(success=true)"},
        {true, [](Clients& c) { return shownBool(c.request.connectOpenVPN("alice", "s3cret")); },
         "80010001 0000000e 636f6e6e6563744f70656e56504e 00000000"
         " 0b 0001 00000005 616c696365  0b 0002 00000006 733363726574  00",
         "80010002 0000000e 636f6e6e6563744f70656e56504e 00000000  02 0000 01  00", "true",
         "call connectOpenVPN 0 connectOpenVPN_args(userName=alice, password=s3cret)",
         "reply connectOpenVPN 0 connectOpenVPN_result(success=true)"},
        {true, [](Clients& c) { return shownBool(c.request.disconnectOpenVPN()); },
         "80010001 00000011 646973636f6e6e6563744f70656e56504e 00000000 00",
         "80010002 00000011 646973636f6e6e6563744f70656e56504e 00000000  02 0000 00  00", "false",
         "call disconnectOpenVPN 0 disconnectOpenVPN_args()",
         "reply disconnectOpenVPN 0 disconnectOpenVPN_result(success=false)"},
        {true, [](Clients& c) { return shownBool(c.request.stopOpenVPN()); },
         "80010001 0000000b 73746f704f70656e56504e 00000000 00",
         "80010002 0000000b 73746f704f70656e56504e 00000000  02 0000 01  00", "true",
         "call stopOpenVPN 0 stopOpenVPN_args()",
         "reply stopOpenVPN 0 stopOpenVPN_result(success=true)"},
        {true,
         [](Clients& c) {
             // The single route has an empty metric, which is still written as a field and decodes
             // as "metric=".
             return shownBool(
                 c.request.setRoutes({routeInfo("10.0.0.0", "255.0.0.0", "10.8.0.1", "")}));
         },
         "80010001 00000009 736574526f75746573 00000000"
         " 0f 0001 0c 00000001"
         "  0b 0001 00000008 31302e302e302e30  0b 0002 00000009 3235352e302e302e30"
         "  0b 0003 00000008 31302e382e302e31  0b 0004 00000000  00"
         " 00",
         "80010002 00000009 736574526f75746573 00000000  02 0000 01  00", "true",
         "call setRoutes 0 setRoutes_args(routes=[RouteInfo(networkDestAddr=10.0.0.0, "
         "mask=255.0.0.0, gateway=10.8.0.1, metric=)])",
         "reply setRoutes 0 setRoutes_result(success=true)"},
        {true, [](Clients& c) { return shownBool(c.request.removeRoutes({})); },
         "80010001 0000000c 72656d6f7665526f75746573 00000000  0f 0001 0c 00000000  00",
         "80010002 0000000c 72656d6f7665526f75746573 00000000  02 0000 01  00", "true",
         "call removeRoutes 0 removeRoutes_args(routes=[])",
         "reply removeRoutes 0 removeRoutes_result(success=true)"},
        {true, [](Clients& c) { return shownBool(c.request.setDNSAddresses("1.1.1.1")); },
         "80010001 0000000f 736574444e53416464726573736573 00000000"
         " 0b 0001 00000007 312e312e312e31  00",
         "80010002 0000000f 736574444e53416464726573736573 00000000  02 0000 01  00", "true",
         "call setDNSAddresses 0 setDNSAddresses_args(dnsAddresses=1.1.1.1)",
         "reply setDNSAddresses 0 setDNSAddresses_result(success=true)"},
        {true, [](Clients& c) { return shownBool(c.request.removeDNSAddresses("")); },
         "80010001 00000012 72656d6f7665444e53416464726573736573 00000000"
         " 0b 0001 00000000  00",
         "80010002 00000012 72656d6f7665444e53416464726573736573 00000000  02 0000 00  00", "false",
         "call removeDNSAddresses 0 removeDNSAddresses_args(dnsAddresses=)",
         "reply removeDNSAddresses 0 removeDNSAddresses_result(success=false)"},

        {false, [](Clients& c) { return c.response.onOvpnStarted(), std::string("void"); },
         "80010001 0000000d 6f6e4f76706e53746172746564 00000000 00",
         "80010002 0000000d 6f6e4f76706e53746172746564 00000000 00", "void",
         "call onOvpnStarted 0 onOvpnStarted_args()",
         "reply onOvpnStarted 0 onOvpnStarted_result()"},
        {false, [](Clients& c) { return c.response.onOvpnConnected(), std::string("void"); },
         "80010001 0000000f 6f6e4f76706e436f6e6e6563746564 00000000 00",
         "80010002 0000000f 6f6e4f76706e436f6e6e6563746564 00000000 00", "void",
         "call onOvpnConnected 0 onOvpnConnected_args()",
         "reply onOvpnConnected 0 onOvpnConnected_result()"},
        {false, [](Clients& c) { return c.response.onOvpnDisconnectedOk(), std::string("void"); },
         "80010001 00000014 6f6e4f76706e446973636f6e6e65637465644f6b 00000000 00",
         "80010002 00000014 6f6e4f76706e446973636f6e6e65637465644f6b 00000000 00", "void",
         "call onOvpnDisconnectedOk 0 onOvpnDisconnectedOk_args()",
         "reply onOvpnDisconnectedOk 0 onOvpnDisconnectedOk_result()"},
        {false, [](Clients& c) { return c.response.onOvpnTerminated(), std::string("void"); },
         "80010001 00000010 6f6e4f76706e5465726d696e61746564 00000000 00",
         "80010002 00000010 6f6e4f76706e5465726d696e61746564 00000000 00", "void",
         "call onOvpnTerminated 0 onOvpnTerminated_args()",
         "reply onOvpnTerminated 0 onOvpnTerminated_result()"},
        {false, [](Clients& c) { return c.response.onAuthenticationFailed(), std::string("void"); },
         "80010001 00000016 6f6e41757468656e7469636174696f6e4661696c6564 00000000 00",
         "80010002 00000016 6f6e41757468656e7469636174696f6e4661696c6564 00000000 00", "void",
         "call onAuthenticationFailed 0 onAuthenticationFailed_args()",
         "reply onAuthenticationFailed 0 onAuthenticationFailed_result()"},
        {false, [](Clients& c) { return c.response.onObfsCertError(), std::string("void"); },
         "80010001 0000000f 6f6e4f626673436572744572726f72 00000000 00",
         "80010002 0000000f 6f6e4f626673436572744572726f72 00000000 00", "void",
         "call onObfsCertError 0 onObfsCertError_args()",
         "reply onObfsCertError 0 onObfsCertError_result()"},
        {false, [](Clients& c) { return c.response.onAssignedIP("10.8.0.6"), std::string("void"); },
         "80010001 0000000c 6f6e41737369676e65644950 00000000"
         " 0b 0001 00000008 31302e382e302e36  00",
         "80010002 0000000c 6f6e41737369676e65644950 00000000 00", "void",
         "call onAssignedIP 0 onAssignedIP_args(ipAddress=10.8.0.6)",
         "reply onAssignedIP 0 onAssignedIP_result()"},
        {false,
         [](Clients& c) { return c.response.onTrafficStats(1000, 200), std::string("void"); },
         "80010001 0000000e 6f6e547261666669635374617473 00000000"
         " 08 0001 000003e8  08 0002 000000c8  00",
         "80010002 0000000e 6f6e547261666669635374617473 00000000 00", "void",
         "call onTrafficStats 0 onTrafficStats_args(bytesIn=1000, bytesOut=200)",
         "reply onTrafficStats 0 onTrafficStats_result()"},
        {false, [](Clients& c) { return c.response.onOvpnLogs("x\r\n"), std::string("void"); },
         "80010001 0000000a 6f6e4f76706e4c6f6773 00000000  0b 0001 00000003 780d0a  00",
         "80010002 0000000a 6f6e4f76706e4c6f6773 00000000 00", "void",
         "call onOvpnLogs 0 onOvpnLogs_args(message=x\\r\\n)",
         "reply onOvpnLogs 0 onOvpnLogs_result()"},
        {false, [](Clients& c) { return c.response.onOvpnRouteSet("dst=1"), std::string("void"); },
         "80010001 0000000e 6f6e4f76706e526f757465536574 00000000"
         " 0b 0001 00000005 6473743d31  00",
         "80010002 0000000e 6f6e4f76706e526f757465536574 00000000 00", "void",
         "call onOvpnRouteSet 0 onOvpnRouteSet_args(routeDetails=dst=1)",
         "reply onOvpnRouteSet 0 onOvpnRouteSet_result()"},
        {false, [](Clients& c) { return c.response.onNoHost(), std::string("void"); },
         "80010001 00000008 6f6e4e6f486f7374 00000000 00",
         "80010002 00000008 6f6e4e6f486f7374 00000000 00", "void",
         "call onNoHost 0 onNoHost_args()", "reply onNoHost 0 onNoHost_result()"},
        {false, [](Clients& c) { return c.response.onOvpnDisconnected(), std::string("void"); },
         "80010001 00000012 6f6e4f76706e446973636f6e6e6563746564 00000000 00",
         "80010002 00000012 6f6e4f76706e446973636f6e6e6563746564 00000000 00", "void",
         "call onOvpnDisconnected 0 onOvpnDisconnected_args()",
         "reply onOvpnDisconnected 0 onOvpnDisconnected_result()"},
    };
    // Static, so both tests in this file read the same rows.
    return table;
}

// The processors are built once and reused for every row; their recording handlers are not
// inspected here, so the calls they accumulate do not matter.
TEST(RpcGoldenBytesTest, EveryMethodRoundTripsByteForByte) {
    BackendRequestProcessor requests(std::make_shared<RecordingRequestHandler>());
    BackendResponseProcessor responses(std::make_shared<RecordingResponseHandler>());
    for (const auto& row : roundTrips()) {
        SCOPED_TRACE(row.pythonCall);
        const std::string call = bytesFromHex(row.callHex);
        const std::string reply = bytesFromHex(row.replyHex);

        // The reply is preloaded, so the client's receive step can run right after its send
        // without a server.
        Clients clients(reply);
        EXPECT_EQ(row.call(clients), row.result);
        // The client's output is checked against the hand-written call bytes, independently of the
        // processor.
        EXPECT_EQ(hexOf(clients.out.written()), hexOf(call));
        // Leftover bytes would mean the client stopped reading early, for example by ignoring a
        // field the reply carries.
        EXPECT_EQ(clients.in.unread(), 0u) << "the client left part of the reply";

        // The processor is fed the golden call bytes rather than the client's output, so a client
        // fault cannot hide a processor fault.
        const Processed served = processAll(
            row.requestService ? static_cast<apache::thrift::TProcessor&>(requests) : responses,
            call);
        // Each call must be read as one message, answered and leave the connection open.
        EXPECT_EQ(served.messages, 1);
        EXPECT_TRUE(served.keptOpen) << served.error;
        EXPECT_EQ(hexOf(served.output), hexOf(reply));
    }
}

// Calls and replies are interleaved in one list so a single pythonDecode run checks every message
// in table order.
TEST(RpcGoldenBytesTest, PythonPeerDecodesEveryCallAndReply) {
    std::vector<std::string> messages;
    std::vector<std::string> expected;
    for (const auto& row : roundTrips()) {
        // bytesFromHex followed by hexOf turns the spaced table text into the plain form
        // pythonDecode is given.
        messages.push_back(hexOf(bytesFromHex(row.callHex)));
        messages.push_back(hexOf(bytesFromHex(row.replyHex)));
        expected.push_back(row.pythonCall);
        expected.push_back(row.pythonReply);
    }
    EXPECT_EQ(pythonDecode(messages), expected);
}

// Sequence ids: the synchronous client always sends 0 and accepts any id back; the processor
// echoes whatever id a call carries.
TEST(RpcGoldenBytesTest, SequenceIdsEchoedByProcessorIgnoredBySyncClient) {
    // The handler's results are not checked; only the framing of the stop reply matters here.
    BackendRequestProcessor requests(std::make_shared<RecordingRequestHandler>());
    const struct {
        // The values include zero and the high-bit patterns of a signed 32-bit id, so the echo
        // cannot depend on the id's sign.
        const char* seqHex;
    } ids[] = {{"00000007"}, {"00000000"}, {"ffffffff"}, {"80000000"}};
    for (const auto& id : ids) {
        SCOPED_TRACE(id.seqHex);
        // A stop call carrying the row's id; stop has no arguments, so the body is just the field
        // stop.
        const auto served = processAll(
            requests, bytesFromHex(std::string("80010001 00000004 73746f70 ") + id.seqHex + " 00"));
        // The reply must carry exactly the id the call carried.
        EXPECT_EQ(
            hexOf(served.output),
            hexOf(bytesFromHex(std::string("80010002 00000004 73746f70 ") + id.seqHex + " 00")));

        // The client sent id 0, yet this reply carries the row's id.
        Clients clients(bytesFromHex(std::string("80010002 00000011 "
                                                 "646973636f6e6e6563744f70656e56504e ") +
                                     id.seqHex + " 02 0000 01 00"));
        // A true result shows the synchronous client accepted the reply regardless of its id.
        EXPECT_TRUE(clients.request.disconnectOpenVPN());
    }
}

}  // namespace
