/*
 * Runs BoostTcpSocketIO against a ScriptedServer on 127.0.0.1. The tests check how reads are
 * framed into whole lines, how end of file is reported, that a line past one mebibyte drops the
 * connection, and that disconnect ends a read blocked on another thread. They also check that work
 * without a socket is refused, that secrets are masked when writes are logged, that polls stay out
 * of the log, and that a new create starts afresh. Every test connects with create followed by
 * connect, and the fixture's EngineLogRecorder collects the log lines that the tests count.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "EngineLogRecorder.h"
#include "Eventually.h"
#include "ManagementTranscript.h"
#include "ScriptedServer.h"
#include "management/openvpn-mgmt/ManagementSyntax.h"
#include "management/socketIO/BoostTcpSocketIO.h"

using ostrel::management::BoostTcpSocketIO;
using testsupport::EngineLogRecorder;
using testsupport::kPasswordRequest;
using testsupport::ScriptedServer;

namespace {

// Only the start of what() is compared, since a boost system_error's text carries the error's own
// message after the given one.
const char* const kMissingSocket =
    "Cannot connect to the socket because it was reset or not created";

// Members are destroyed in reverse order, so the socket goes before the io_context it was created
// on, and the recorder outlives both.
class BoostTcpSocketIOTest : public ::testing::Test {
protected:
    void connectTo(const ScriptedServer& server) {
        // connect raises a system_error on failure, so a server that is not listening ends the
        // calling test with an error.
        socket.create(context, "127.0.0.1", server.port());
        socket.connect();
    }

    // The error an operation raises, or a success code when it raised none.
    template <class Operation>
    static boost::system::error_code errorOf(Operation operation) {
        // Only boost system_error is caught; any other exception passes through to the test.
        try {
            operation();
        } catch (const boost::system::system_error& error) {
            return error.code();
        }
        return boost::system::error_code();
    }

    EngineLogRecorder logger;
    boost::asio::io_context context;
    BoostTcpSocketIO socket;
};

struct FramingCase {
    const char* name;
    std::string transcript;
};

// What OpenVPN sends arrives in any cut; read hands out whole lines only, and all of them.
TEST_F(BoostTcpSocketIOTest, ReadHandsOutCompleteLinesWhereverTheDataIsCut) {
    const std::vector<FramingCase> cases = {
        {"joined lines",
         "SUCCESS: real-time state notification set to ON\r\n>BYTECOUNT:2207,1264\r\n"
         ">STATE:1797084051,CONNECTED,SUCCESS,10.8.0.6,10.201.0.1,1194,,\r\n"},
        {"a long line and a short one", ">LOG:" + std::string(300, 'x') + "\r\nEND\r\n"},
        {"a long line alone", ">LOG:" + std::string(200, 'y') + "\r\n"},
        {"an empty line between two", "A\r\n\r\nB\r\n"},
        {"a bare line feed inside a line", "A\nB\r\nC\r\n"},
        // OpenVPN's password request has no line end; it is handed out as it stands.
        {"the password request", kPasswordRequest},
        {"a line, then the password request", "A\r\n" + kPasswordRequest},
    };
    for (const FramingCase& c : cases) {
        // Each cut from 0 to the whole length is tried, so every line end and the password request
        // are split between two sends at some point.
        for (size_t split = 0; split <= c.transcript.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(split));
            ScriptedServer server;
            server.play({ScriptedServer::send(c.transcript), ScriptedServer::holdOpen()}, split);
            connectTo(server);
            std::string gathered;
            // holdOpen keeps the peer connected, so no end of file comes between pieces; reading
            // stops once every byte has been gathered.
            while (gathered.size() < c.transcript.size()) {
                const std::string piece = socket.read();
                // At least two bytes, so that the last two can be taken as the line end.
                ASSERT_GE(piece.size(), 2u);
                // A piece without \r\n at its end is accepted only when it ends with OpenVPN's
                // password request.
                if (piece.substr(piece.size() - 2) != "\r\n") {
                    ASSERT_TRUE(
                        ostrel::management::ManagementSyntax::endsWithPasswordRequest(piece))
                        << piece;
                }
                gathered += piece;
            }
            EXPECT_EQ(gathered, c.transcript);
            socket.disconnect();
            // An empty result from finish means the server saw its script through.
            EXPECT_TRUE(server.finish().empty());
        }
    }
}

TEST_F(BoostTcpSocketIOTest, ReadRaisesEndOfFileOnceTheCompleteLinesAreOut) {
    // "partial" never gets a line end and the server closes after sending, so read hands out A and
    // B and then raises eof without ever handing out "partial".
    const std::string transcript = "A\r\nB\r\npartial";
    for (size_t split = 0; split <= transcript.size(); ++split) {
        SCOPED_TRACE("cut at " + std::to_string(split));
        ScriptedServer server;
        server.play({ScriptedServer::send(transcript)}, split);
        connectTo(server);
        std::string gathered;
        boost::system::error_code error;
        // The loop stops at the first error, which must be eof and must come only after both lines
        // are out.
        while (!error) {
            error = errorOf([&] { gathered += socket.read(); });
        }
        EXPECT_EQ(gathered, "A\r\nB\r\n");
        EXPECT_EQ(error, boost::asio::error::eof);
        socket.disconnect();
        server.finish();
    }
}

// A peer that closes is seen by available() too: a caller polling it learns of the end.
TEST_F(BoostTcpSocketIOTest, AvailableRaisesEndOfFileOnceThePeerHasClosed) {
    ScriptedServer server;
    server.play({ScriptedServer::send("A\r\n")});
    connectTo(server);
    server.finish();
    // Waits until the line is readable; the server has closed already, so the data and the end are
    // both waiting.
    testsupport::eventually([&] { return socket.available() > 0; });
    EXPECT_EQ(socket.read(), "A\r\n");
    // With the buffered line taken, available itself raises eof instead of returning 0.
    const boost::system::error_code error = errorOf([&] { socket.available(); });
    EXPECT_EQ(error, boost::asio::error::eof);
}

// 1 << 20 is 1048576 bytes, the figure in the log line checked below.
const size_t kMaxLine = size_t(1) << 20;

// Lines at the cap arrive whole wherever they are cut; a line past it (no line end in sight)
// drops the connection with a log line instead of being buffered, and the read ends.
TEST_F(BoostTcpSocketIOTest, ALinePastOneMebibyteDropsTheConnection) {
    // kMaxLine - 2 carriage returns and a \r\n make exactly 1048576 bytes whose only \r\n is the
    // last two; each \r before it is a false start of a line end.
    const std::string atCap = std::string(kMaxLine - 2, '\r') + "\r\n";
    {
        ScriptedServer server;
        // Cut between the line end's "\r" and "\n": the search must look back one byte.
        server.play({ScriptedServer::send(atCap + "B\r\n"), ScriptedServer::holdOpen()},
                    atCap.size() - 1);
        connectTo(server);
        std::string gathered;
        // atCap plus "B\r\n" is atCap.size() + 3 bytes, and reading stops once that many have
        // come.
        while (gathered.size() < atCap.size() + 3) {
            gathered += socket.read();
        }
        // EXPECT_TRUE prints only the message on failure, not two strings of a mebibyte each.
        EXPECT_TRUE(gathered == atCap + "B\r\n") << "a line at the cap must arrive whole";
        socket.disconnect();
        server.finish();
    }
    // megabytes << 20 turns 8 and 80 into 8388608 and 83886080 carriage returns, none of them
    // followed by a line feed.
    for (size_t megabytes : {8, 80}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB without a line end");
        EngineLogRecorder log;
        ScriptedServer server;
        server.play(
            {ScriptedServer::send(std::string(megabytes << 20, '\r')), ScriptedServer::holdOpen()});
        connectTo(server);
        // The read runs on another thread, so a read that keeps buffering shows up as a 60 second
        // timeout instead of a hung test.
        std::future<boost::system::error_code> reader =
            std::async(std::launch::async, [this] { return errorOf([this] { socket.read(); }); });
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // A line past the cap ends the read with message_size.
        EXPECT_EQ(reader.get(), boost::asio::error::message_size);
        EXPECT_EQ(log.count(EngineLogRecorder::Error,
                            "A management line exceeds 1048576 bytes: the connection is dropped"),
                  1u);
        // operation_aborted is the code raised when there is no socket, as in the test of
        // operations without one.
        EXPECT_EQ(errorOf([&] { socket.available(); }), boost::asio::error::operation_aborted)
            << "the connection must be gone";
        server.finish();
    }
}

TEST_F(BoostTcpSocketIOTest, DisconnectEndsAReadBlockedOnAnotherThread) {
    ScriptedServer server;
    server.play({ScriptedServer::holdOpen()});
    connectTo(server);
    std::future<boost::system::error_code> reader =
        std::async(std::launch::async, [this] { return errorOf([this] { socket.read(); }); });
    // The server sends nothing, so a timeout after 100 ms shows that the read is blocked.
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    socket.disconnect();

    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A set error_code converts to true, so any error counts.
    EXPECT_TRUE(reader.get()) << "the blocked read must end with an error";
    EXPECT_TRUE(server.finish().empty()) << "the server must see the connection closed";
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Disconnection..."), 1u);
}

TEST_F(BoostTcpSocketIOTest, EveryOperationButCreateNeedsASocket) {
    ScriptedServer server;
    server.play({ScriptedServer::holdOpen()});
    connectTo(server);
    socket.disconnect();
    socket.disconnect();  // without a socket: nothing, and no second log line
    // One "Disconnection..." line for two calls shows that the second call did nothing.
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Disconnection..."), 1u);
    EXPECT_TRUE(server.finish().empty());

    // Each of these must raise operation_aborted with the missing-socket text; one that returns is
    // reported as a failure.
    const std::vector<std::function<void()>> operations = {
        [&] { socket.connect(); },
        [&] { socket.available(); },
        [&] { socket.write("state on\r\n"); },
        [&] { socket.read(); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "an operation without a socket succeeded";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
            EXPECT_EQ(std::string(error.what()).rfind(kMissingSocket, 0), 0u) << error.what();
        }
    }
}

TEST_F(BoostTcpSocketIOTest, WriteSendsTheTextAndLogsPasswordsMasked) {
    ScriptedServer server;
    server.play({ScriptedServer::expect("state on"),
                 ScriptedServer::expect("password 'Auth' \"se cret\""),
                 ScriptedServer::expect("management secret")});
    connectTo(server);

    // write returns the bytes sent: "state on\r\n" is 10.
    EXPECT_EQ(socket.write("state on\r\n"), 10u);
    const std::string passwordLine = "password 'Auth' \"se cret\"\r\n";
    EXPECT_EQ(socket.write(passwordLine), passwordLine.size());
    // "management secret" is 17 bytes and the line end 2, hence 19; writeSecret logs the whole
    // line as [...].
    EXPECT_EQ(socket.writeSecret("management secret\r\n"), 19u);

    EXPECT_TRUE(server.finish().empty());
    EXPECT_EQ(logger.count(EngineLogRecorder::Debug, "Write data to the socket: state on\r\n"), 1u);
    // The password line is logged up to its quoted value, which is replaced by [...].
    EXPECT_EQ(
        logger.count(EngineLogRecorder::Debug, "Write data to the socket: password 'Auth' [...]"),
        1u);
    EXPECT_FALSE(logger.anyHolds("se cret")) << logger.dump();
    EXPECT_EQ(logger.count(EngineLogRecorder::Debug, "Write data to the socket: [...]"), 1u);
    EXPECT_FALSE(logger.anyHolds("management secret")) << logger.dump();
}

// The worker asks at every poll: the count is not logged, so an idle session's polls add nothing
// to the log. OpenVPN's byte counts, which come every second, are read but not logged either.
TEST_F(BoostTcpSocketIOTest, AvailableCountsWaitingBytesAndPollsLeaveNoLines) {
    ScriptedServer server;
    server.play({ScriptedServer::expect("go"),
                 ScriptedServer::send(">BYTECOUNT:100,200\r\n>BYTECOUNT:300,400\r\n"),
                 ScriptedServer::expect("again"),
                 ScriptedServer::send(">BYTECOUNT:500,600\r\n>STATE:1,CONNECTED\r\n"),
                 ScriptedServer::holdOpen()});
    connectTo(server);
    // Nothing waits before the first command, so available is 0.
    EXPECT_EQ(socket.available(), 0u);

    socket.write("go\r\n");
    // Each ">BYTECOUNT:100,200\r\n" is 11 + 7 + 2 = 20 bytes, so the two counter lines make the 40
    // waited for.
    testsupport::eventually([&] { return socket.available() >= 40; });
    EXPECT_EQ(socket.available(), 40u);
    EXPECT_EQ(">BYTECOUNT:100,200\r\n>BYTECOUNT:300,400\r\n", socket.read());
    socket.write("again\r\n");
    // The second pair is also 20 + 20 bytes: the counter line and ">STATE:1,CONNECTED\r\n".
    testsupport::eventually([&] { return socket.available() >= 40; });
    EXPECT_EQ(">BYTECOUNT:500,600\r\n>STATE:1,CONNECTED\r\n", socket.read());
    EXPECT_FALSE(logger.anyHolds("BYTECOUNT")) << logger.dump();
    EXPECT_FALSE(logger.anyHolds("available")) << logger.dump();
    // The STATE line is the only read that is logged.
    EXPECT_EQ(
        logger.count(EngineLogRecorder::Debug, "Read data from the socket: >STATE:1,CONNECTED\r\n"),
        1u)
        << logger.dump();
    socket.disconnect();
    server.finish();
}

// A new connection starts with an empty buffer: nothing of the old one's partial line leaks.
TEST_F(BoostTcpSocketIOTest, CreateClosesTheEarlierConnectionAndStartsAFreshBuffer) {
    ScriptedServer first;
    first.play({ScriptedServer::send("A\r\nleftover"), ScriptedServer::holdOpen()});
    connectTo(first);
    // "leftover" stays buffered, with no line end, when the next connection begins.
    EXPECT_EQ(socket.read(), "A\r\n");

    ScriptedServer second;
    second.play({ScriptedServer::send("B\r\n"), ScriptedServer::holdOpen()});
    // The second create closes the first connection, logging one Disconnection..., and empties the
    // buffer, so the next read gives B alone.
    connectTo(second);
    EXPECT_TRUE(first.finish().empty()) << "the first connection must be closed";
    EXPECT_EQ(socket.read(), "B\r\n");
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Disconnection..."), 1u);
    EXPECT_EQ(
        logger.count(EngineLogRecorder::Info, "Creating the socket: 127.0.0.1:" + second.port()),
        1u);
    socket.disconnect();
    second.finish();
}

TEST_F(BoostTcpSocketIOTest, ConnectRaisesTheFailureWhenNothingListens) {
    // closedPort gives a port that nothing listens on; connect logs its attempt and raises
    // connection_refused.
    socket.create(context, "127.0.0.1", ScriptedServer::closedPort());
    EXPECT_EQ(errorOf([&] { socket.connect(); }), boost::asio::error::connection_refused);
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Connecting to the endpoint: 127.0.0.1"), 1u);
}

}  // namespace
