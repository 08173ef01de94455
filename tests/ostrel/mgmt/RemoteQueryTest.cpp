// OpenVPN's question about the server it is about to try (">REMOTE:host,port,protocol"), which
// it waits on until it is answered: the broker puts it to the channel's handler and sends the
// answer, during the login and while the worker polls, whatever the handler does.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "EventRecordingChannel.h"
#include "Eventually.h"
#include "ManagementTranscript.h"
#include "ScriptedServer.h"
#include "management/CNotificationChannel.h"
#include "management/openvpn-mgmt/CMgmtServerBroker.h"
#include "management/socketIO/BoostTcpSocketIO.h"

using ostrel::management::BoostTcpSocketIO;
using ostrel::management::CMgmtServerBroker;
using namespace ostrel::api;
using namespace testsupport;

namespace {

const std::string kQuery = ">REMOTE:vpn.example,1194,udp\r\n";

struct Rig {
    Rig()
        : socketIO(boost::make_shared<BoostTcpSocketIO>()),
          channel(boost::make_shared<EventRecordingChannel>()),
          broker(boost::make_shared<CMgmtServerBroker>(socketIO, channel)) {}

    boost::shared_ptr<BoostTcpSocketIO> socketIO;
    boost::shared_ptr<EventRecordingChannel> channel;
    boost::shared_ptr<CMgmtServerBroker> broker;
};

// Polls until `done` holds or 10 s passed.
template <class Done>
void poll(CMgmtServerBroker& broker, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (broker.handleIncomingMessages().empty()) {
            broker.waitForIncoming(100, -1);
        }
    }
}

struct AnswerCase {
    const char* name;
    std::string query;
    RemoteQueryCallback handler;  // empty: none set
    std::string expectedQuery;    // as the channel recorded it
    std::string expectedLine;     // what OpenVPN is sent
};

std::ostream& operator<<(std::ostream& out, const AnswerCase& c) { return out << c.name; }

class RemoteAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

INSTANTIATE_TEST_SUITE_P(
    Answers, RemoteAnswerTest,
    ::testing::Values(
        AnswerCase{"NoHandlerAccepts", kQuery, RemoteQueryCallback(), "vpn.example|1194|udp",
                   "remote ACCEPT"},
        AnswerCase{"Accept", kQuery, [](const RemoteQuery&) { return RemoteAnswer::accept(); },
                   "vpn.example|1194|udp", "remote ACCEPT"},
        AnswerCase{"Skip", kQuery, [](const RemoteQuery&) { return RemoteAnswer::skip(); },
                   "vpn.example|1194|udp", "remote SKIP"},
        AnswerCase{"ModifyTakesTheQuerysPort", ">REMOTE:vpn.example,443,tcp-client\r\n",
                   [](const RemoteQuery& q) { return RemoteAnswer::modify("192.0.2.7", q.port); },
                   "vpn.example|443|tcp-client", "remote MOD \"192.0.2.7\" \"443\""},
        AnswerCase{"ModifyToAnIPv6Address", ">REMOTE:vpn.example,1194,udp6\r\n",
                   [](const RemoteQuery& q) { return RemoteAnswer::modify("2001:db8::7", q.port); },
                   "vpn.example|1194|udp6", "remote MOD \"2001:db8::7\" \"1194\""},
        // Only OpenVPN's last two commas separate its fields; the rest is the host.
        AnswerCase{"CommasInTheHost", ">REMOTE:a,b,c,1194,udp\r\n",
                   [](const RemoteQuery&) { return RemoteAnswer::accept(); }, "a,b,c|1194|udp",
                   "remote ACCEPT"},
        // A host that would end the command line is never sent: OpenVPN is still answered.
        AnswerCase{"AModifyThatCannotBeOneLineAccepts", kQuery,
                   [](const RemoteQuery&) {
                       return RemoteAnswer::modify("192.0.2.7\r\nsignal SIGTERM", "1194");
                   },
                   "vpn.example|1194|udp", "remote ACCEPT"},
        AnswerCase{"AModifyWithoutHostAccepts", kQuery,
                   [](const RemoteQuery&) { return RemoteAnswer::modify("", "1194"); },
                   "vpn.example|1194|udp", "remote ACCEPT"},
        AnswerCase{
            "AThrowingHandlerAccepts", kQuery,
            [](const RemoteQuery&) -> RemoteAnswer { throw std::runtime_error("no resolver"); },
            "vpn.example|1194|udp", "remote ACCEPT"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// While the worker polls (OpenVPN restarts and asks again).
TEST_P(RemoteAnswerTest, PolledQueryIsAnswered) {
    const AnswerCase& c = GetParam();
    ScriptedServer server;
    server.play({ScriptedServer::send(kGreeting + c.query), ScriptedServer::expect(c.expectedLine),
                 ScriptedServer::holdOpen()});
    Rig rig;
    if (c.handler) {
        rig.channel->setRemoteQueryHandler(c.handler);
    }
    ASSERT_TRUE(rig.broker->connect("127.0.0.1", server.port(), ""));
    poll(*rig.broker, [&] { return !rig.channel->remoteQueries().empty(); });
    EXPECT_EQ(std::vector<std::string>{c.expectedQuery}, rig.channel->remoteQueries());
    EXPECT_TRUE(server.waitForLine(c.expectedLine, 10000));
    rig.broker->disonnect();
    EXPECT_EQ(std::vector<std::string>{}, server.finish());
    // A query is no state change.
    EXPECT_EQ(std::vector<ENotificationTypes>{MgmtConnected}, rig.channel->kinds());
}

// OpenVPN asks about its first server before it asks for the credentials, and repeats the
// question in its greeting to a client that connects while it waits: the login answers it and
// goes on to the tunnel.
TEST(RemoteQueryTest, LoginAnswersTheFirstQueryAndGoesOn) {
    ScriptedServer server;
    server.play({ScriptedServer::send(kGreeting + kQuery),
                 ScriptedServer::expect("remote MOD \"192.0.2.7\" \"1194\""),
                 ScriptedServer::send("SUCCESS: remote command succeeded\r\n" + kPrompt),
                 ScriptedServer::expect("username 'Auth' \"tester\""),
                 ScriptedServer::send(kUserOk), ScriptedServer::expect("password 'Auth' \"pw\""),
                 ScriptedServer::send(kPasswordOk), ScriptedServer::expect("state on"),
                 ScriptedServer::send(kStateOnOk + kConnected), ScriptedServer::holdOpen()});
    Rig rig;
    rig.channel->setRemoteQueryHandler(
        [](const RemoteQuery& q) { return RemoteAnswer::modify("192.0.2.7", q.port); });
    ASSERT_TRUE(rig.broker->connect("127.0.0.1", server.port(), ""));
    EXPECT_TRUE(rig.broker->authorize("tester", "pw"));
    EXPECT_EQ(std::vector<std::string>{"vpn.example|1194|udp"}, rig.channel->remoteQueries());
    EXPECT_EQ((std::vector<ENotificationTypes>{MgmtConnected, TunnelIpAssigned}),
              rig.channel->kinds());
    rig.broker->disonnect();
    EXPECT_EQ(std::vector<std::string>{}, server.finish());
}

// The engine's channel answers every query: Accept without a handler or when it throws, the
// handler's answer otherwise.
TEST(RemoteQueryTest, TheEnginesChannelAlwaysAnswers) {
    ostrel::management::CNotificationChannel channel;
    const RemoteQuery query{"vpn.example", "1194", "udp"};
    EXPECT_EQ(RemoteAnswer::Action::Accept, channel.askRemote(query).action);
    channel.setRemoteQueryHandler([](const RemoteQuery&) -> RemoteAnswer { throw 7; });
    EXPECT_EQ(RemoteAnswer::Action::Accept, channel.askRemote(query).action);
    channel.setRemoteQueryHandler(
        [](const RemoteQuery& q) { return RemoteAnswer::modify("192.0.2.9", q.port); });
    const RemoteAnswer answer = channel.askRemote(query);
    EXPECT_EQ(RemoteAnswer::Action::Modify, answer.action);
    EXPECT_EQ("192.0.2.9", answer.host);
    EXPECT_EQ("1194", answer.port);
}

}  // namespace
