// Dispatch by method name, the error replies that keep a connection, and each service's C++
// side against the Python peer over loopback TCP, every method once.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "Hex.h"
#include "InMemory.h"
#include "Loopback.h"
#include "ProtocolLimits.h"
#include "PythonPeer.h"
#include "Recording.h"

namespace {

using namespace testsupport;
using apache::thrift::TApplicationException;
using fw_request::BackendRequestClient;
using fw_request::BackendRequestProcessor;
using fw_response::BackendResponseClient;
using fw_response::BackendResponseProcessor;

struct DispatchRow {
    const char* what;
    bool requestService;
    std::map<std::string, std::string> throwFor;
    const char* input;
    const char* output;
    int messages;
    bool keptOpen;
};

// 5374617274 "Start"; 73746f70 "stop"; 73746f704f70656e56504e "stopOpenVPN";
// 7374617274 "start"; 496e76616c6964...27 "Invalid method name: '...'"; 626f6f6d "boom".
const DispatchRow dispatchRows[] = {
    {"unknown name: its nested arguments are skipped, kind 1, the next call is served",
     true,
     {},
     "80010001 00000005 5374617274 0000002a  0c 0001 0f 0002 08 00000001 00000005 00  00"
     "80010001 00000004 73746f70 0000002b  00",
     "80010003 00000005 5374617274 0000002a"
     "  0b 0001 0000001c 496e76616c6964206d6574686f64206e616d653a2027537461727427"
     "  08 0002 00000001  00"
     "80010002 00000004 73746f70 0000002b  00",
     2,
     true},
    {"empty name: kind 1, the quotes side by side",
     true,
     {},
     "80010001 00000000 00000001  00",
     "80010003 00000000 00000001"
     "  0b 0001 00000017 496e76616c6964206d6574686f64206e616d653a202727  08 0002 00000001  00",
     1,
     true},
    {"handler throws: kind 0 with its text, no reply of type 2, the next call is served",
     true,
     {{"stopOpenVPN", "boom"}},
     "80010001 0000000b 73746f704f70656e56504e 00000003  00"
     "80010001 00000005 7374617274 00000004  08 0001 00000001  00",
     "80010003 0000000b 73746f704f70656e56504e 00000003"
     "  0b 0001 00000004 626f6f6d  08 0002 00000000  00"
     "80010002 00000005 7374617274 00000004  02 0000 01  00",
     2,
     true},
    {"handler throws an empty text: kind 0, empty message",
     true,
     {{"stop", ""}},
     "80010001 00000004 73746f70 00000009  00",
     "80010003 00000004 73746f70 00000009  0b 0001 00000000  08 0002 00000000  00",
     1,
     true},
    {"one-way message type is processed like a call, reply included",
     true,
     {},
     "80010004 00000004 73746f70 00000001  00",
     "80010002 00000004 73746f70 00000001  00",
     1,
     true},
    {"a reply sent to the server: nothing written, the connection ends",
     true,
     {},
     "80010002 00000004 73746f70 00000001  00",
     "",
     1,
     false},
    {"an exception message sent to the server: nothing written, the connection ends",
     true,
     {},
     "80010003 00000004 73746f70 00000001  00",
     "",
     1,
     false},
    {"response service: a request method name is unknown there",
     false,
     {},
     "80010001 00000005 7374617274 00000007  00",
     "80010003 00000005 7374617274 00000007"
     "  0b 0001 0000001c 496e76616c6964206d6574686f64206e616d653a2027737461727427"
     "  08 0002 00000001  00",
     1,
     true},
    {"response service: handler throws, kind 0",
     false,
     {{"onNoHost", "boom"}},
     "80010001 00000008 6f6e4e6f486f7374 00000002  00",
     "80010003 00000008 6f6e4e6f486f7374 00000002  0b 0001 00000004 626f6f6d  08 0002 00000000"
     "  00",
     1,
     true},
};

// Each row gets fresh handlers and processors, so a throwFor map or recorded calls from one row
// cannot leak into the next.
TEST(RpcDispatchTest, ErrorRepliesAndFollowUpCalls) {
    for (const auto& row : dispatchRows) {
        SCOPED_TRACE(row.what);
        auto requests = std::make_shared<RecordingRequestHandler>();
        // Both handlers get the same throwFor map because the row's requestService flag decides
        // which processor runs, and the other one is never called.
        requests->throwFor = row.throwFor;
        auto responses = std::make_shared<RecordingResponseHandler>();
        responses->throwFor = row.throwFor;
        BackendRequestProcessor requestProcessor(requests);
        BackendResponseProcessor responseProcessor(responses);
        // The cast to the TProcessor base lets the conditional pick between two different
        // processor types; processAll then feeds the whole input through, message after message,
        // until the input ends or the connection is dropped.
        const Processed served = processAll(
            row.requestService ? static_cast<apache::thrift::TProcessor&>(requestProcessor)
                               : responseProcessor,
            bytesFromHex(row.input));
        // Comparing hex strings rather than raw bytes makes a mismatch readable in the test
        // output.
        EXPECT_EQ(hexOf(served.output), hexOf(bytesFromHex(row.output)));
        // messages counts the calls read, including the last one that ends the connection, so the
        // reply and exception rows expect 1 with nothing written.
        EXPECT_EQ(served.messages, row.messages);
        // served.error is printed only on failure and tells why processing stopped early.
        EXPECT_EQ(served.keptOpen, row.keptOpen) << served.error;
    }
}

// The calls of rpc_peer.py's tables, made from C++, with the handler's line and the result.
struct Call {
    // Exactly one of request and response is set per row: request rows return the shown result,
    // while response methods return nothing and carry "void".
    std::function<std::string(BackendRequestClient&)> request;
    std::function<void(BackendResponseClient&)> response;
    // The text the recording handler, or the Python peer's handler, logs for this call; also used
    // as the SCOPED_TRACE label.
    std::string line;
    // The result shown as a string; for request rows it must match both what the Python server
    // returns and what the C++ recording handler returns.
    std::string result;
};

// Built once on first use and shared by the tests below, which compare the servers' records
// against this table in order, so reordering rows changes the expected sequences.
const std::vector<Call>& requestCalls() {
    // The second start argument, 4294967301, is larger than any 32-bit value, so the line proves
    // the pid crosses the wire unchanged; other rows cover negative, empty and non-ASCII values.
    static const std::vector<Call> calls = {
        {[](BackendRequestClient& c) { return shownBool(c.start(9091, 4294967301LL)); },
         {},
         "start(9091, 4294967301)",
         "true"},
        {[](BackendRequestClient& c) { return c.stop(), std::string("void"); },
         {},
         "stop()",
         "void"},
        {[](BackendRequestClient& c) {
             // isObfsProxy is left unset, so the expected line shows its default of 0;
             // obfsProxyCert carries multibyte UTF-8 that must come back byte for byte.
             fw_request::OvpnStartArgs a;
             a.configText = "client\ndev tun\n";
             a.isKillSwitch = 1;
             a.isForceDNSSetup = -1;
             a.obfsProxyHost = "obfs.example";
             a.obfsProxyPort = 443;
             a.obfsProxyCert = "cert=Zo\xc3\xab";
             return shownBool(c.startOpenVPN(a));
         },
         {},
         "startOpenVPN(OvpnStartArgs(configText=client\\ndev tun\\n, isKillSwitch=1, "
         "isForceDNSSetup=-1, isObfsProxy=0, obfsProxyHost=obfs.example, obfsProxyPort=443, "
         "obfsProxyCert=cert=Zo\xc3\xab))",
         "true"},
        {[](BackendRequestClient& c) { return shownBool(c.connectOpenVPN("alice", "s3cret")); },
         {},
         "connectOpenVPN(alice, s3cret)",
         "true"},
        {[](BackendRequestClient& c) { return shownBool(c.disconnectOpenVPN()); },
         {},
         "disconnectOpenVPN()",
         "false"},
        {[](BackendRequestClient& c) { return shownBool(c.stopOpenVPN()); },
         {},
         "stopOpenVPN()",
         "true"},
        {[](BackendRequestClient& c) {
             // The second route has an empty metric, which must still appear as "metric=" in the
             // line rather than being dropped.
             return shownBool(c.setRoutes({routeInfo("10.0.0.0", "255.0.0.0", "10.8.0.1", "5"),
                                           routeInfo("0.0.0.0", "128.0.0.0", "10.8.0.1", "")}));
         },
         {},
         "setRoutes([RouteInfo(networkDestAddr=10.0.0.0, mask=255.0.0.0, gateway=10.8.0.1, "
         "metric=5), RouteInfo(networkDestAddr=0.0.0.0, mask=128.0.0.0, gateway=10.8.0.1, "
         "metric=)])",
         "true"},
        {[](BackendRequestClient& c) { return shownBool(c.removeRoutes({})); },
         {},
         "removeRoutes([])",
         "true"},
        {[](BackendRequestClient& c) { return shownBool(c.setDNSAddresses("10.8.0.1,1.1.1.1")); },
         {},
         "setDNSAddresses(10.8.0.1,1.1.1.1)",
         "true"},
        {[](BackendRequestClient& c) { return shownBool(c.removeDNSAddresses("")); },
         {},
         "removeDNSAddresses()",
         "false"},
    };
    return calls;
}

// Every response method returns void, so these rows check only the lines the server records, never
// a return value.
const std::vector<Call>& responseCalls() {
    static const std::vector<Call> calls = {
        {{}, [](BackendResponseClient& c) { c.onOvpnStarted(); }, "onOvpnStarted()", "void"},
        {{}, [](BackendResponseClient& c) { c.onOvpnConnected(); }, "onOvpnConnected()", "void"},
        {{},
         [](BackendResponseClient& c) { c.onOvpnDisconnectedOk(); },
         "onOvpnDisconnectedOk()",
         "void"},
        {{}, [](BackendResponseClient& c) { c.onOvpnTerminated(); }, "onOvpnTerminated()", "void"},
        {{},
         [](BackendResponseClient& c) { c.onAuthenticationFailed(); },
         "onAuthenticationFailed()",
         "void"},
        {{}, [](BackendResponseClient& c) { c.onObfsCertError(); }, "onObfsCertError()", "void"},
        {{},
         [](BackendResponseClient& c) { c.onAssignedIP("10.8.0.6"); },
         "onAssignedIP(10.8.0.6)",
         "void"},
        {{},
         [](BackendResponseClient& c) { c.onTrafficStats(-1, 2147483647); },
         "onTrafficStats(-1, 2147483647)",
         "void"},
        {{},
         [](BackendResponseClient& c) { c.onOvpnLogs("Initialization Sequence Completed\r\n"); },
         "onOvpnLogs(Initialization Sequence Completed\\r\\n)",
         "void"},
        {{},
         [](BackendResponseClient& c) {
             c.onOvpnRouteSet("dst=10.0.0.0,gw=10.8.0.1,mask=255.0.0.0");
         },
         "onOvpnRouteSet(dst=10.0.0.0,gw=10.8.0.1,mask=255.0.0.0)",
         "void"},
        {{}, [](BackendResponseClient& c) { c.onNoHost(); }, "onNoHost()", "void"},
        {{},
         [](BackendResponseClient& c) { c.onOvpnDisconnected(); },
         "onOvpnDisconnected()",
         "void"},
    };
    return calls;
}

// The handler lines in table order, the sequence a server is expected to have recorded.
std::vector<std::string> linesOf(const std::vector<Call>& calls) {
    std::vector<std::string> lines;
    for (const auto& c : calls) {
        lines.push_back(c.line);
    }
    return lines;
}

// Takes the method name before the first '(' and appends the result, so "start(9091, 4294967301)"
// with "true" becomes "start -> true", the form pythonCallEveryMethod reports.
std::vector<std::string> resultsOf(const std::vector<Call>& calls) {
    std::vector<std::string> results;
    for (const auto& c : calls) {
        results.push_back(c.line.substr(0, c.line.find('(')) + " -> " + c.result);
    }
    return results;
}

// Each service is exercised in its own block, so its Python server and connection are torn down
// before the next service starts.
TEST(RpcDispatchTest, CppClientsAgainstPythonServers) {
    {
        PythonServer server("request");
        ThriftConnection connection(server.port());
        BackendRequestClient client(connection.protocol());
        for (const auto& call : requestCalls()) {
            SCOPED_TRACE(call.line);
            // The result string comes from the Python server's reply, read through the generated
            // C++ client.
            EXPECT_EQ(call.request(client), call.result);
        }
        // Compared after all calls, so a missing, extra or reordered call on the Python side fails
        // here.
        EXPECT_EQ(server.calls(), linesOf(requestCalls()));
    }
    {
        PythonServer server("response");
        ThriftConnection connection(server.port());
        BackendResponseClient client(connection.protocol());
        for (const auto& call : responseCalls()) {
            SCOPED_TRACE(call.line);
            // Response calls return nothing; only the lines the Python server recorded show
            // whether they arrived intact.
            call.response(client);
        }
        EXPECT_EQ(server.calls(), linesOf(responseCalls()));
    }
}

// The handlers are created outside the server blocks so their records outlive each LoopbackServer
// and can be checked after its scope ends.
TEST(RpcDispatchTest, PythonClientsAgainstCppServers) {
    auto requests = std::make_shared<RecordingRequestHandler>();
    auto responses = std::make_shared<RecordingResponseHandler>();
    {
        LoopbackServer server(std::make_shared<BackendRequestProcessor>(requests),
                              quillon::rpc::makeLimitedProtocolFactory());
        // The Python client calls every method once and reports "name -> result" strings, which
        // resultsOf derives from the same table.
        EXPECT_EQ(pythonCallEveryMethod("request", server.port()), resultsOf(requestCalls()));
    }
    EXPECT_EQ(requests->lines(), linesOf(requestCalls()));
    {
        LoopbackServer server(std::make_shared<BackendResponseProcessor>(responses),
                              quillon::rpc::makeLimitedProtocolFactory());
        EXPECT_EQ(pythonCallEveryMethod("response", server.port()), resultsOf(responseCalls()));
    }
    EXPECT_EQ(responses->lines(), linesOf(responseCalls()));
}

// Over TCP: an unknown name and a throwing handler are answered, and the same connection goes
// on serving.
TEST(RpcDispatchTest, ErrorRepliesKeepTheTcpConnection) {
    // Only stopOpenVPN throws; start stays normal, so the last call can show the connection still
    // serves.
    auto handler = std::make_shared<RecordingRequestHandler>();
    handler->throwFor = {{"stopOpenVPN", "engine gone"}};
    LoopbackServer server(std::make_shared<BackendRequestProcessor>(handler),
                          quillon::rpc::makeLimitedProtocolFactory());
    ThriftConnection connection(server.port());
    auto protocol = connection.protocol();
    BackendRequestClient client(protocol);

    // The generated client has no method for an unknown name, so the call is written by hand with
    // an empty argument struct; the flush sends it before the reply is awaited.
    protocol->writeMessageBegin("Start", apache::thrift::protocol::T_CALL, 0);
    protocol->writeStructBegin("args");
    protocol->writeFieldStop();
    protocol->writeStructEnd();
    protocol->writeMessageEnd();
    protocol->getTransport()->flush();
    try {
        // recv_start reads whatever reply comes next, and the synchronous client does not check
        // the reply's name, so it surfaces the exception reply sent for "Start".
        client.recv_start();
        ADD_FAILURE() << "no exception reply";
    } catch (const TApplicationException& e) {
        EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN_METHOD);
        EXPECT_STREQ(e.what(), "Invalid method name: 'Start'");
    }

    try {
        // The handler's exception text is carried back as a kind-UNKNOWN application exception on
        // the same connection.
        client.stopOpenVPN();
        ADD_FAILURE() << "no exception reply";
    } catch (const TApplicationException& e) {
        EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
        EXPECT_STREQ(e.what(), "engine gone");
    }

    // A normal call after both error replies proves neither error closed the connection.
    EXPECT_TRUE(client.start(1, 2));
    // The unknown name never reaches the handler, while the throwing call is recorded before it
    // throws, so exactly these two lines appear.
    EXPECT_EQ(handler->lines(), (std::vector<std::string>{"stopOpenVPN()", "start(1, 2)"}));
}

// How the generated clients take replies that do not fit the call. The 0.17 synchronous client
// does not compare the reply's name or type: it skips that body and reads the next struct as
// its result. The concurrent client rejects another name with TProtocolException; its first
// sequence id is the library's 2147483637 (7ffffff5).
struct OddReply {
    const char* what;
    bool concurrent;
    // Taking the common interface lets one lambda drive either the synchronous or the concurrent
    // client.
    std::function<std::string(fw_request::BackendRequestIf&)> call;
    const char* reply;
    const char* outcome;
};

// Turns a return value or one of the three Thrift exception kinds into a comparable string; any
// other exception escapes and fails the test. Transport exceptions show only their type, with no
// text.
std::string outcomeOf(const std::function<std::string()>& call) {
    try {
        return "returned " + call();
    } catch (const TApplicationException& e) {
        return "TApplicationException " + std::to_string(e.getType()) + ": " + e.what();
    } catch (const apache::thrift::protocol::TProtocolException& e) {
        return "TProtocolException " + std::to_string(e.getType()) + ": " + e.what();
    } catch (const apache::thrift::transport::TTransportException& e) {
        return "TTransportException " + std::to_string(e.getType());
    }
}

// 646973636f6e6e6563744f70656e56504e "disconnectOpenVPN", 446973... "DisconnectOpenVPN",
// 73746f704f70656e56504e "stopOpenVPN", 73746172744f70656e56504e "startOpenVPN".
const OddReply oddReplies[] = {
    {"sync: reply under another name, nothing after it", false,
     [](fw_request::BackendRequestIf& c) { return shownBool(c.disconnectOpenVPN()); },
     "80010002 0000000b 73746f704f70656e56504e 00000000  02 0000 01  00", "TTransportException 3"},
    {"sync: reply under another name, the next struct taken as the result", false,
     [](fw_request::BackendRequestIf& c) { return shownBool(c.disconnectOpenVPN()); },
     "80010002 0000000b 73746f704f70656e56504e 00000000  02 0000 01  00   02 0000 00  00",
     "returned false"},
    {"sync: name differing in case only, nothing after it", false,
     [](fw_request::BackendRequestIf& c) { return shownBool(c.disconnectOpenVPN()); },
     "80010002 00000011 446973636f6e6e6563744f70656e56504e 00000000  02 0000 01  00",
     "TTransportException 3"},
    {"sync: message type call as the reply, nothing after it", false,
     [](fw_request::BackendRequestIf& c) { return shownBool(c.disconnectOpenVPN()); },
     "80010001 00000011 646973636f6e6e6563744f70656e56504e 00000000  02 0000 01  00",
     "TTransportException 3"},
    {"sync: empty result struct is a missing result", false,
     [](fw_request::BackendRequestIf& c) {
         return shownBool(c.startOpenVPN(fw_request::OvpnStartArgs()));
     },
     "80010002 0000000c 73746172744f70656e56504e 00000000  00",
     "TApplicationException 5: startOpenVPN failed: unknown result"},
    {"sync: exception reply with its kind and text", false,
     [](fw_request::BackendRequestIf& c) { return shownBool(c.disconnectOpenVPN()); },
     "80010003 00000011 646973636f6e6e6563744f70656e56504e 00000000"
     "  0b 0001 00000004 626f6f6d  08 0002 00000006  00",
     "TApplicationException 6: boom"},
    {"sync: a stop reply carrying fields returns", false,
     [](fw_request::BackendRequestIf& c) { return c.stop(), std::string("void"); },
     "80010002 00000004 73746f70 00000000  02 0000 01  0b 0001 00000000  00", "returned void"},
    {"concurrent: reply under another name", true,
     [](fw_request::BackendRequestIf& c) { return shownBool(c.disconnectOpenVPN()); },
     "80010002 0000000b 73746f704f70656e56504e 7ffffff5  02 0000 01  00",
     "TProtocolException 1: TProtocolException: Invalid data"},
    {"concurrent: reply with its own name and id", true,
     [](fw_request::BackendRequestIf& c) { return shownBool(c.disconnectOpenVPN()); },
     "80010002 00000011 646973636f6e6e6563744f70656e56504e 7ffffff5  02 0000 01  00",
     "returned true"},
};

// In the rows that expect a transport exception, the synchronous client skips the mismatched body
// and then tries to read another struct, which the buffer does not hold; in the row with a
// trailing struct, that struct becomes the result.
TEST(RpcDispatchTest, ClientsOnRepliesThatDoNotFit) {
    for (const auto& row : oddReplies) {
        SCOPED_TRACE(row.what);
        // in holds the canned reply; out collects the call bytes, which this test does not check.
        MemoryProtocol in(bytesFromHex(row.reply));
        MemoryProtocol out;
        std::shared_ptr<fw_request::BackendRequestIf> client;
        if (row.concurrent) {
            // The concurrent client needs its sync info object, and its first sequence id is the
            // one the concurrent rows' replies carry.
            client = std::make_shared<fw_request::BackendRequestConcurrentClient>(
                in.protocol, out.protocol,
                std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
        } else {
            client = std::make_shared<BackendRequestClient>(in.protocol, out.protocol);
        }
        EXPECT_EQ(outcomeOf([&] { return row.call(*client); }), row.outcome);
        // Every row, including the failing ones, must leave the reply buffer empty, showing the
        // client read or skipped the whole reply.
        EXPECT_EQ(in.unread(), 0u) << "the reply was not consumed whole";
    }
}

}  // namespace
