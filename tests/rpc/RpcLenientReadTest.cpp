// The generated readers take what they know and pass over the rest: wrong types, unknown ids
// with nested values, repeated ids, empty structs, any order, and they never reset a record.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Hex.h"
#include "InMemory.h"
#include "Recording.h"

namespace {

using namespace testsupport;
using apache::thrift::protocol::TProtocol;

// Turns flags into 0s and 1s in argument order, so {true, false, true} gives "101".
std::string bits(std::initializer_list<bool> flags) {
    std::string text;
    for (bool f : flags) {
        text += f ? '1' : '0';
    }
    return text;
}

// The record's stream output followed by its seven isset flags in field-id order, so a field read
// as zero or empty can be told from one never read; a row setting only fields 2 and 6 shows
// 0100010.
std::string view(const fw_request::OvpnStartArgs& r) {
    std::ostringstream out;
    out << r << " set="
        << bits({r.__isset.configText, r.__isset.isKillSwitch, r.__isset.isForceDNSSetup,
                 r.__isset.isObfsProxy, r.__isset.obfsProxyHost, r.__isset.obfsProxyPort,
                 r.__isset.obfsProxyCert});
    return out.str();
}
// Four flags in field-id order; the reverse-order row still ends with 1111.
std::string view(const fw_request::RouteInfo& r) {
    std::ostringstream out;
    out << r << " set="
        << bits({r.__isset.networkDestAddr, r.__isset.mask, r.__isset.gateway, r.__isset.metric});
    return out.str();
}
// Both fields are printed as numbers, then their two flags, so a skipped clientPort shows as 0
// with its flag clear.
std::string view(const fw_request::BackendRequest_start_args& r) {
    return "clientPort=" + std::to_string(r.clientPort) +
           " clientPid=" + std::to_string(r.clientPid) +
           " set=" + bits({r.__isset.clientPort, r.__isset.clientPid});
}
// The single flag shows that an empty list, once read, still counts as set.
std::string view(const fw_request::BackendRequest_setRoutes_args& r) {
    return routesText(r.routes) + " set=" + bits({r.__isset.routes});
}
// The nested record's own view and then the outer flag, so both levels of isset show.
std::string view(const fw_request::BackendRequest_startOpenVPN_args& r) {
    return view(r.ovpnStartArgs) + " args set=" + bits({r.__isset.ovpnStartArgs});
}
// The stop args carry no fields, so for them only the byte count checked in readAll matters.
std::string view(const fw_request::BackendRequest_stop_args&) { return "stop"; }
std::string view(const fw_response::BackendResponse_onTrafficStats_args& r) {
    return "bytesIn=" + std::to_string(r.bytesIn) + " bytesOut=" + std::to_string(r.bytesOut) +
           " set=" + bits({r.__isset.bytesIn, r.__isset.bytesOut});
}
// Shows which of two strings with ids 2 and 1 ended up in routeDetails.
std::string view(const fw_response::BackendResponse_onOvpnRouteSet_args& r) {
    return "routeDetails=" + r.routeDetails + " set=" + bits({r.__isset.routeDetails});
}

// Reads every struct in `bytes` into one record, in turn; the view of the record afterwards.
template <typename Record>
std::string readAll(const std::string& bytes) {
    MemoryProtocol in(bytes);
    Record record;
    uint32_t consumed = 0;
    // read is called again on the same record while bytes remain, so a second struct lands on top
    // of the first: fields it leaves out keep the first one's values and flags.
    while (in.unread() > 0) {
        consumed += record.read(in.protocol.get());
    }
    // read returns the bytes it consumed, skipped fields included, and their sum must be the whole
    // input; the "stop only" row gives 1 for its lone stop byte.
    EXPECT_EQ(consumed, bytes.size()) << "read did not count every byte";
    return view(record);
}

std::string readPresult(const std::string& bytes) {
    MemoryProtocol in(bytes);
    // Starts false, so a row whose success field is skipped reads as false.
    bool success = false;
    fw_request::BackendRequest_start_presult result;
    // The presult writes through this pointer rather than holding the value, so it must be set
    // before read.
    result.success = &success;
    result.read(in.protocol.get());
    // The flag shows whether a bool at id 0 was found; an i32 at that id leaves it clear.
    return std::string("success=") + (success ? "true" : "false") +
           " set=" + bits({result.__isset.success});
}

// One case: a trace label, the reader to run, the input in spaced hex and the exact view expected.
struct Row {
    const char* what;
    std::function<std::string(const std::string&)> read;
    const char* hex;
    const char* expected;
};

// Strings used below: 61 "a", 62 "b", 6d "m", 31 "1", 35 "5", 31302e302e302e30 "10.0.0.0".
const Row rows[] = {
    {"OvpnStartArgs: field 2 as a string is passed over", readAll<fw_request::OvpnStartArgs>,
     "0b 0001 00000001 61  0b 0002 00000001 31  08 0003 00000001  00",
     "OvpnStartArgs(configText=a, isKillSwitch=0, isForceDNSSetup=1, isObfsProxy=0, "
     "obfsProxyHost=, obfsProxyPort=0, obfsProxyCert=) set=1010000"},
    {"OvpnStartArgs: negative flags and port pass through", readAll<fw_request::OvpnStartArgs>,
     "08 0002 ffffffff  08 0006 80000000  00",
     "OvpnStartArgs(configText=, isKillSwitch=-1, isForceDNSSetup=0, isObfsProxy=0, "
     "obfsProxyHost=, obfsProxyPort=-2147483648, obfsProxyCert=) set=0100010"},
    {"OvpnStartArgs: stop only", readAll<fw_request::OvpnStartArgs>, "00",
     "OvpnStartArgs(configText=, isKillSwitch=0, isForceDNSSetup=0, isObfsProxy=0, "
     "obfsProxyHost=, obfsProxyPort=0, obfsProxyCert=) set=0000000"},
    {"RouteInfo: unknown id 5 holding a list of lists and a nested struct",
     readAll<fw_request::RouteInfo>,
     "0b 0001 00000008 31302e302e302e30"
     "  0c 0005  0f 0001 0f 00000002  0b 00000001 00000001 61  0b 00000000"
     "           0c 0002 08 0001 00000007 00  00"
     "  0b 0002 00000001 6d  0b 0003 00000001 61  0b 0004 00000001 35  00",
     "RouteInfo(networkDestAddr=10.0.0.0, mask=m, gateway=a, metric=5) set=1111"},
    {"RouteInfo: ids 0 and -1 (a map and an i32) are passed over", readAll<fw_request::RouteInfo>,
     "0d 0000 0b 08 00000001 00000001 61 00000002  08 ffff 00000009  0b 0002 00000001 6d  00",
     "RouteInfo(networkDestAddr=, mask=m, gateway=, metric=) set=0100"},
    {"RouteInfo: a repeated id keeps the later value", readAll<fw_request::RouteInfo>,
     "0b 0001 00000001 61  0b 0001 00000001 62  00",
     "RouteInfo(networkDestAddr=b, mask=, gateway=, metric=) set=1000"},
    {"RouteInfo: fields in reverse order", readAll<fw_request::RouteInfo>,
     "0b 0004 00000001 35  0b 0003 00000001 61  0b 0002 00000001 6d  0b 0001 00000001 62  00",
     "RouteInfo(networkDestAddr=b, mask=m, gateway=a, metric=5) set=1111"},
    {"RouteInfo: a second struct without gateway leaves the first one's gateway and flag",
     readAll<fw_request::RouteInfo>,
     "0b 0001 00000001 61  0b 0003 00000001 62  00   0b 0001 00000001 6d  00",
     "RouteInfo(networkDestAddr=m, mask=, gateway=b, metric=) set=1010"},
    {"start args: clientPort as i64 is passed over, clientPid still read",
     readAll<fw_request::BackendRequest_start_args>,
     "0a 0001 0000000000002383  0a 0002 0000000000001092  00",
     "clientPort=0 clientPid=4242 set=01"},
    {"start args: an unknown id 3 is passed over", readAll<fw_request::BackendRequest_start_args>,
     "08 0001 00002383  0b 0003 00000001 61  00", "clientPort=9091 clientPid=0 set=10"},
    {"stop args: fields sent with it are passed over",
     readAll<fw_request::BackendRequest_stop_args>, "08 0001 00000001  0c 0002 00  00", "stop"},
    {"setRoutes args: element type 11 is still read as RouteInfo",
     readAll<fw_request::BackendRequest_setRoutes_args>,
     "0f 0001 0b 00000001  0b 0002 00000001 6d  00  00",
     "[RouteInfo(networkDestAddr=, mask=m, gateway=, metric=)] set=1"},
    {"setRoutes args: a list sent twice keeps only the second",
     readAll<fw_request::BackendRequest_setRoutes_args>,
     "0f 0001 0c 00000002  0b 0001 00000001 61 00  0b 0001 00000001 62 00"
     "  0f 0001 0c 00000001  0b 0002 00000001 6d 00  00",
     "[RouteInfo(networkDestAddr=, mask=m, gateway=, metric=)] set=1"},
    {"setRoutes args: an empty list is set", readAll<fw_request::BackendRequest_setRoutes_args>,
     "0f 0001 0c 00000000  00", "[] set=1"},
    {"startOpenVPN args: a repeated record keeps the earlier fields it does not repeat",
     readAll<fw_request::BackendRequest_startOpenVPN_args>,
     "0c 0001  0b 0001 00000001 61  08 0002 00000001  00"
     "  0c 0001  08 0002 00000000  0b 0005 00000001 62  00  00",
     "OvpnStartArgs(configText=a, isKillSwitch=0, isForceDNSSetup=0, isObfsProxy=0, "
     "obfsProxyHost=b, obfsProxyPort=0, obfsProxyCert=) set=1100100 args set=1"},
    {"onTrafficStats args: bytesIn as i64 is passed over",
     readAll<fw_response::BackendResponse_onTrafficStats_args>,
     "0a 0001 00000000000003e8  08 0002 ffffffff  00", "bytesIn=0 bytesOut=-1 set=01"},
    {"onOvpnRouteSet args: field 2 then field 1",
     readAll<fw_response::BackendResponse_onOvpnRouteSet_args>,
     "0b 0002 00000001 61  0b 0001 00000001 62  00", "routeDetails=b set=1"},
    {"start result: success as i32 leaves the flag clear", readPresult, "08 0000 00000001  00",
     "success=false set=0"},
    {"start result: extra fields around success are passed over", readPresult,
     "0c 0001 00  02 0000 01  0b 0002 00000000  00", "success=true set=1"},
};

TEST(RpcLenientReadTest, ReadersTakeWhatTheyKnow) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row's bytes go through its own reader and the view must match exactly; the
        // negative-flags row, for one, keeps -1 and -2147483648 as read.
        EXPECT_EQ(row.read(bytesFromHex(row.hex)), row.expected);
    }
}

// Sizes of the Thrift binary encoding the writers use (3 bytes of field header, 4 of an i32 or of
// a text's length, the text's bytes, 1 stop byte): 50 and 29 bytes for new records, one more per
// byte of text, every field sent whatever its flag.
TEST(RpcLenientReadTest, WritersSendEveryFieldWhateverTheFlags) {
    fw_request::OvpnStartArgs args;
    args.__set_isKillSwitch(1);
    // The setter stores 1 yet leaves the flag clear, and the write below still sends every field.
    EXPECT_FALSE(args.__isset.isKillSwitch);
    MemoryProtocol out;
    // Seven fields at 7 bytes each, 3 of header and 4 of an i32 or of an empty text's length, plus
    // the stop byte: 49 + 1 = 50.
    EXPECT_EQ(args.write(out.protocol.get()), 50u);
    // The count write returns matches the bytes actually in the buffer.
    EXPECT_EQ(out.written().size(), 50u);

    fw_request::RouteInfo route;
    route.metric = "12";
    MemoryProtocol routeOut;
    // Four empty texts would make 4 × 7 + 1 = 29; the two bytes of "12" bring it to 31.
    EXPECT_EQ(route.write(routeOut.protocol.get()), 31u);
    // All four fields are written in field-id order, the three never set with zero length.
    EXPECT_EQ(hexOf(routeOut.written()),
              hexOf(bytesFromHex("0b 0001 00000000  0b 0002 00000000  0b 0003 00000000"
                                 "  0b 0004 00000002 3132  00")));
}

}  // namespace
