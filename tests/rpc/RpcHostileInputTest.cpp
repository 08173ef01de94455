// Malformed and hostile input against the request processor read with the daemon's limited
// protocol factory: the message fails before anything large is allocated, only its own
// connection ends, and the server goes on serving the others.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Hex.h"
#include "InMemory.h"
#include "Loopback.h"
#include "ProtocolLimits.h"
#include "Recording.h"

namespace {

using namespace testsupport;
using fw_request::BackendRequestClient;
using fw_request::BackendRequestProcessor;

// A start call whose unknown field 3 holds `depth` structs, one inside the other.
std::string nestedCall(int depth) {
    // The header and the field-3 struct header open the call, and each pass adds one more struct
    // nested in the last, so depth 3 gives the field-3 struct plus two inner ones.
    std::string hex = "80010001 00000005 7374617274 00000000  0c 0003 ";
    for (int i = 1; i < depth; ++i) {
        hex += "0c 0001 ";
    }
    // One stop byte closes each of the `depth` structs, innermost first, and the extra "00"
    // appended after them ends the call's own argument struct; depth 70 ends in 71 zero bytes.
    for (int i = 0; i < depth; ++i) {
        hex += "00 ";
    }
    return bytesFromHex(hex + "00");
}

// The same seed gives the same 4096 bytes on every run, so a failing random row can be repeated;
// each byte is the low 8 bits of one generator output.
std::string randomBytes(unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(4096, '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// One hostile case: the bytes a client sends, the exact read error the first test expects, and
// whether the second test must end its stream before the server stops waiting.
struct Hostile {
    const char* what;
    std::string bytes;
    const char* error;  // what the processor's read fails with
    bool needsEnd;      // the server waits for more bytes until the stream ends
};

// 736574526f75746573 "setRoutes"; 736574444e53416464726573736573 "setDNSAddresses".
const std::vector<Hostile>& hostileInputs() {
    // A function-local static, built once on first call and shared by both tests.
    static const std::vector<Hostile> table = {
        {"a list header claiming two billion routes",
         bytesFromHex("80010001 00000009 736574526f75746573 00000000  0f 0001 0c 77359400"),
         "TProtocolException: Exceeded size limit", false},
        {"a list one element over the limit",
         bytesFromHex("80010001 00000009 736574526f75746573 00000000  0f 0001 0c 00008001"),
         "TProtocolException: Exceeded size limit", false},
        {"a string length of a gigabyte",
         bytesFromHex("80010001 0000000f 736574444e53416464726573736573 00000000"
                      "  0b 0001 40000000 41"),
         "TProtocolException: Exceeded size limit", false},
        {"an unversioned header whose name claims two gigabytes", bytesFromHex("7fffffff 41414141"),
         "TProtocolException: Exceeded size limit", false},
        {"a negative string length",
         bytesFromHex("80010001 0000000f 736574444e53416464726573736573 00000000"
                      "  0b 0001 ffffffff"),
         "TProtocolException: Negative size", false},
        {"a negative list size",
         bytesFromHex("80010001 00000009 736574526f75746573 00000000  0f 0001 0c fffffffb"),
         "TProtocolException: Negative size", false},
        {"nesting past the depth limit", nestedCall(70), "TProtocolException: Exceeded depth limit",
         false},
        {"an unknown type code in a skipped field",
         bytesFromHex("80010001 00000005 7374617274 00000000  63 0003 00000000"), "invalid TType",
         false},
        {"a truncated call", bytesFromHex("80010001 00000005 7374617274 00000000  08 0001 0000"),
         "No more data to read.", true},
        {"a list at the limit without its elements",
         bytesFromHex("80010001 00000009 736574526f75746573 00000000  0f 0001 0c 00008000"),
         "No more data to read.", true},
    };
    return table;
}

TEST(RpcHostileInputTest, LimitedProtocolFailsTheMessageBeforeAllocating) {
    // Pins the limits the rows are built around: hex 8000 is 32768, so the list row ending 8001 is
    // one over kMaxContainerElements and the row ending 8000 sits exactly at it.
    EXPECT_EQ(quillon::rpc::kMaxStringBytes, 4 * 1024 * 1024);
    EXPECT_EQ(quillon::rpc::kMaxContainerElements, 32768);
    auto handler = std::make_shared<RecordingRequestHandler>();
    BackendRequestProcessor processor(handler);
    for (const auto& row : hostileInputs()) {
        SCOPED_TRACE(row.what);
        const Processed served =
            processAll(processor, row.bytes, quillon::rpc::makeLimitedProtocolFactory());
        // Every row must end its connection, fail with the row's exact message and write no reply
        // bytes.
        EXPECT_FALSE(served.keptOpen);
        EXPECT_EQ(served.error, row.error);
        EXPECT_EQ(served.output, "");
    }
    // No row may reach the handler, so none of its calls is recorded.
    EXPECT_TRUE(handler->lines().empty());
}

TEST(RpcHostileInputTest, OnlyTheHostileConnectionEnds) {
    auto handler = std::make_shared<RecordingRequestHandler>();
    LoopbackServer server(std::make_shared<BackendRequestProcessor>(handler),
                          quillon::rpc::makeLimitedProtocolFactory());
    ThriftConnection steady(server.port());
    BackendRequestClient steadyClient(steady.protocol());
    // The steady client starts before any hostile input arrives and stays open through all of it.
    ASSERT_TRUE(steadyClient.start(1, 1));

    // A copy, so random rows can be appended without touching the shared static table.
    std::vector<Hostile> inputs = hostileInputs();
    for (unsigned seed : {1u, 2u, 3u}) {
        // Random rows are marked needsEnd because their bytes may leave the server waiting for
        // more; their error text is never checked here.
        inputs.push_back({"random bytes", randomBytes(seed), "", true});
    }
    int calls = 1;
    for (const auto& row : inputs) {
        SCOPED_TRACE(row.what);
        RawConnection hostile(server.port());
        hostile.send(row.bytes);
        // Ending the stream makes such reads fail instead of blocking until the five-second wait
        // runs out.
        if (row.needsEnd) {
            hostile.shutdownWrite();
        }
        std::string received;
        // received collects whatever came back before the close, and it must be empty.
        EXPECT_TRUE(hostile.waitForClose(std::chrono::seconds(5), &received))
            << "the server kept the hostile connection";
        EXPECT_EQ(hexOf(received), "") << "the server answered hostile input";

        // After each hostile connection, both the old steady connection and a fresh one must still
        // be served; each adds one handler call.
        EXPECT_TRUE(steadyClient.stopOpenVPN()) << "the steady connection was not served";
        ThriftConnection next(server.port());
        BackendRequestClient nextClient(next.protocol());
        EXPECT_TRUE(nextClient.setDNSAddresses("1.1.1.1")) << "a new connection was not served";
        calls += 2;
    }
    // One start call plus two per row: 10 table rows and 3 random ones give 1 + 2 × 13 = 27
    // recorded lines.
    EXPECT_EQ(static_cast<int>(handler->lines().size()), calls);
}

}  // namespace
