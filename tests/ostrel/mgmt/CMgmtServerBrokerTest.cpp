/*
 * Drives CMgmtServerBroker over a real BoostTcpSocketIO against ScriptedServer scripts that play
 * OpenVPN's management interface, with an EventRecordingChannel recording each notification kind
 * and its detail. Login dialogues are cut at every byte and checked for authorize's result, the
 * kinds raised after MgmtConnected, the lines sent, and secrets kept out of the log. Polled
 * transcripts go through handleIncomingMessages and are checked for notifications, traffic
 * counters and the unhandled text returned. Further tests cover credentials refused before
 * sending, processCommand, reAuthorize, checkConnection, connect's retries, a counter flood
 * against a slow subscriber, and a peer that closes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EngineLogRecorder.h"
#include "EventRecordingChannel.h"
#include "Eventually.h"
#include "FakeEngine.h"
#include "ManagementTranscript.h"
#include "ScriptedServer.h"
#include "management/CNotificationChannel.h"
#include "management/openvpn-mgmt/CMgmtServerBroker.h"
#include "management/socketIO/BoostTcpSocketIO.h"

using ostrel::management::BoostTcpSocketIO;
using ostrel::management::CMgmtServerBroker;
using testsupport::EngineLogRecorder;
using testsupport::EventRecordingChannel;
using testsupport::ScriptedServer;
using namespace ostrel::api;
typedef ScriptedServer::Step Step;
typedef std::vector<ENotificationTypes> Kinds;

using namespace testsupport;

namespace {

const std::string kAssignIp = ">STATE:17,ASSIGN_IP,,10.8.0.6,,,,\r\n";
const std::string kMissingSocket =
    "Cannot connect to the socket because it was reset or not created";

// The credential lines are built without a line end, the form that ScriptedServer::expect
// compares; userLine("\"tester\"") gives username 'Auth' "tester".
std::string userLine(const std::string& quoted) { return "username 'Auth' " + quoted; }
std::string passwordLine(const std::string& quoted) { return "password 'Auth' " + quoted; }
// stateLine("WAIT") gives ">STATE:17,WAIT,,,,,\r\n": time 17, the state, then empty fields, so a
// reason such as auth-failure lands in the third field.
std::string stateLine(const std::string& state) { return ">STATE:17," + state + ",,,,,\r\n"; }

// One broker over a real socket, with a recording channel.
struct Rig {
    // The broker and the test share one socketIO, so the test can ask available on the broker's
    // own socket; the channel records what the broker raises.
    Rig()
        : socketIO(boost::make_shared<BoostTcpSocketIO>()),
          channel(boost::make_shared<EventRecordingChannel>()),
          broker(new CMgmtServerBroker(socketIO, channel)) {}

    // Connects and waits for the server's first bytes, so that the login need not pause.
    void connectTo(const ScriptedServer& server, bool waitForData = true,
                   const std::string& managementPassword = "") {
        // ASSERT_TRUE here ends only this helper on failure, and the caller goes on.
        ASSERT_TRUE(broker->connect("127.0.0.1", server.port(), managementPassword));
        if (waitForData) {
            // The poll tests skip this wait because their own loop waits for data.
            testsupport::eventually([&] { return socketIO->available() > 0; });
        }
    }

    // The kinds raised after MgmtConnected.
    Kinds kindsAfterConnect() const {
        // connect raises MgmtConnected first; dropping it lets each case list only what the login
        // or the poll raised.
        Kinds kinds = channel->kinds();
        if (!kinds.empty() && kinds.front() == MgmtConnected) {
            kinds.erase(kinds.begin());
        }
        return kinds;
    }

    boost::shared_ptr<BoostTcpSocketIO> socketIO;
    boost::shared_ptr<EventRecordingChannel> channel;
    boost::shared_ptr<CMgmtServerBroker> broker;
};

// The lines sent without the two state commands ("state on", then "state").
std::vector<std::string> withoutStateOn(std::vector<std::string> lines) {
    // Drops every "state on" and "state", so the lines left are the credentials and anything else
    // that was sent.
    std::vector<std::string> rest;
    for (std::string& line : lines) {
        if (line != "state on" && line != "state") rest.push_back(std::move(line));
    }
    return rest;
}

// One login dialogue and what it must yield at every cut of its sent text.
struct LoginCase {
    const char* name;
    std::vector<Step> script;
    std::string user;
    std::string password;
    bool succeeds;
    Kinds kinds;                               // raised after MgmtConnected
    std::vector<std::string> credentialLines;  // lines sent besides "state on", in order
    int stateOnSent;                           // 1 yes, 0 no, -1 depends on the cut
    size_t cuttable;                           // sent bytes at which the transcript may be cut
    std::string managementPassword = "";       // given to connect
    std::string lastDetail = "";               // when set: the detail of the last kind raised
};

// Each case is run at every cut of its script's sent text, up to cuttable.
std::vector<LoginCase> loginCases() {
    const std::string user = "tester";
    const std::string password = "s3cret";
    const std::string u = userLine("\"tester\"");
    const std::string p = passwordLine("\"s3cret\"");
    // npos as cuttable leaves the cut range as long as the whole sent text.
    const size_t all = std::string::npos;
    // The accepted dialogue with the prompt in the greeting: user and password lines, then state
    // on, with afterStateOn appended to its reply and the connection held open.
    auto upToStateOn = [&](const std::string& afterStateOn) {
        return std::vector<Step>{ScriptedServer::send(kGreeting + kPrompt),
                                 ScriptedServer::expect(u),
                                 ScriptedServer::send(kUserOk),
                                 ScriptedServer::expect(p),
                                 ScriptedServer::send(kPasswordOk),
                                 ScriptedServer::expect("state on"),
                                 ScriptedServer::send(kStateOnOk + afterStateOn),
                                 ScriptedServer::holdOpen()};
    };
    std::vector<LoginCase> cases = {
        {"accepted",
         upToStateOn(stateLine("WAIT") + kAssignIp + kConnected),
         user,
         password,
         true,
         {TunnelIpAssigned},
         {u, p},
         1,
         all},
        {"prompt after the reply to state on",
         {ScriptedServer::send(kGreeting), ScriptedServer::expect("state on"),
          ScriptedServer::send(kStateOnOk + kPrompt), ScriptedServer::expect(u),
          ScriptedServer::send(kUserOk), ScriptedServer::expect(p),
          ScriptedServer::send(kPasswordOk + kConnected), ScriptedServer::holdOpen()},
         user,
         password,
         true,
         {TunnelIpAssigned},
         {u, p},
         1,
         all},
        {"no prompt",
         {ScriptedServer::send(kGreeting), ScriptedServer::expect("state on"),
          ScriptedServer::send(kStateOnOk + kConnected), ScriptedServer::holdOpen()},
         user,
         password,
         true,
         {TunnelIpAssigned},
         {},
         1,
         all},
        {"blanks, quotes, a backslash and a leading #",
         {ScriptedServer::send(kGreeting + kPrompt), ScriptedServer::expect(userLine("\"us er\"")),
          ScriptedServer::send(kUserOk),
          ScriptedServer::expect(passwordLine("\"# a \\\"b\\\" 'c\\\\d\"")),
          ScriptedServer::send(kPasswordOk), ScriptedServer::expect("state on"),
          ScriptedServer::send(kStateOnOk + kConnected), ScriptedServer::holdOpen()},
         "us er",
         "# a \"b\" 'c\\d",
         true,
         {TunnelIpAssigned},
         {userLine("\"us er\""), passwordLine("\"# a \\\"b\\\" 'c\\\\d\"")},
         1,
         all},
        {"user name refused",
         {ScriptedServer::send(kGreeting + kPrompt), ScriptedServer::expect(u),
          ScriptedServer::send("ERROR: no 'Auth' username/password is currently needed\r\n"),
          ScriptedServer::holdOpen()},
         user,
         password,
         false,
         {AuthenticationFailed},
         {u},
         -1,
         all},
        {"password refused before the state messages",
         {ScriptedServer::send(kGreeting + kPrompt), ScriptedServer::expect(u),
          ScriptedServer::send(kUserOk), ScriptedServer::expect(p),
          ScriptedServer::send(kPasswordOk + kVerificationFailed), ScriptedServer::holdOpen()},
         user,
         password,
         false,
         {AuthenticationFailed},
         {u, p},
         -1,
         all},
        {"auth-failure state",
         upToStateOn(stateLine("RECONNECTING,auth-failure")),
         user,
         password,
         false,
         {AuthenticationFailed},
         {u, p},
         1,
         all},
        // A server of the list that does not answer (or refuses the link): OpenVPN goes on to
        // the next, and the login follows it until it connects.
        {"server_poll restart, then the next server connects",
         upToStateOn(stateLine("RECONNECTING,server_poll") + stateLine("WAIT") +
                     stateLine("RECONNECTING,server_poll") + stateLine("WAIT") + kAssignIp +
                     kConnected),
         user,
         password,
         true,
         {Reconnecting, Reconnecting, TunnelIpAssigned},
         {u, p},
         1,
         all},
        {"a TCP server that does not answer, then an init_instance restart, then connected",
         upToStateOn(stateLine("TCP_CONNECT") + stateLine("RECONNECTING,connection-failed") +
                     stateLine("RECONNECTING,init_instance") + kConnected),
         user,
         password,
         true,
         {Reconnecting, Reconnecting, TunnelIpAssigned},
         {u, p},
         1,
         all},
        // OpenVPN gives up on its list and ends: the link's end is the outcome.
        {"every server dead",
         {ScriptedServer::send(kGreeting + kPrompt), ScriptedServer::expect(u),
          ScriptedServer::send(kUserOk), ScriptedServer::expect(p),
          ScriptedServer::send(kPasswordOk), ScriptedServer::expect("state on"),
          ScriptedServer::send(kStateOnOk + stateLine("RECONNECTING,server_poll") +
                               stateLine("RECONNECTING,server_poll") +
                               ">FATAL:All connections have been connect-retry-max (3) times "
                               "unsuccessful, exiting\r\n")},
         user,
         password,
         false,
         {Reconnecting, Reconnecting, MgmtConnectionError},
         {u, p},
         1,
         all},
        {"refused after a restart",
         upToStateOn(stateLine("RECONNECTING,server_poll") +
                     stateLine("RECONNECTING,auth-failure") + kConnected),
         user,
         password,
         false,
         {Reconnecting, AuthenticationFailed},
         {u, p},
         1,
         all},
        // A broken link is not a refused password.
        {"connection closed during the login",
         {ScriptedServer::send(kGreeting + kPrompt), ScriptedServer::expect(u)},
         user,
         password,
         false,
         {MgmtConnectionError},
         {u},
         -1,
         all},
    };
    // Linking up again with an OpenVPN that is connected already: no state message comes, the
    // current state asked for ends the login.
    cases.push_back(
        {"connected already",
         {ScriptedServer::send(kGreeting), ScriptedServer::expect("state on"),
          ScriptedServer::expect("state"),
          ScriptedServer::send(kStateOnOk + "1700000000,CONNECTED,SUCCESS,10.8.0.6,10.201.0.1,1194,"
                                            ",,\r\nEND\r\n"),
          ScriptedServer::holdOpen()},
         user,
         password,
         true,
         {TunnelIpAssigned},
         {},
         1,
         all});
    // OpenVPN started with a management password asks for it before anything else.
    const std::string mgmt = "0123456789abcdef mgmt";
    // behindPassword puts the management password exchange ahead of the accepted script; mgmt is
    // both the first line expected and the password handed to connect.
    cases.push_back({"behind the management password",
                     ScriptedServer::behindPassword(
                         mgmt, upToStateOn(stateLine("WAIT") + kAssignIp + kConnected)),
                     user,
                     password,
                     true,
                     {TunnelIpAssigned},
                     {mgmt, u, p},
                     1,
                     all,
                     mgmt});
    // A second password request after the answer is the refusal: nothing else is sent and the link
    // is reported as an error.
    cases.push_back({"management password refused",
                     {ScriptedServer::send(kPasswordRequest), ScriptedServer::expect(mgmt),
                      ScriptedServer::send(kPasswordRequest), ScriptedServer::holdOpen()},
                     user,
                     password,
                     false,
                     {MgmtConnectionError},
                     {mgmt},
                     0,
                     all,
                     mgmt});
    // No managementPassword is given here, so the request gets no answer at all.
    cases.push_back({"management password asked, none known",
                     {ScriptedServer::send(kPasswordRequest), ScriptedServer::holdOpen()},
                     user,
                     password,
                     false,
                     {MgmtConnectionError},
                     {},
                     0,
                     all});
    // Asked again after a restart (auth-nocache): given again.
    cases.push_back(
        {"credentials asked again after a restart",
         {ScriptedServer::send(kGreeting + kPrompt), ScriptedServer::expect(u),
          ScriptedServer::send(kUserOk), ScriptedServer::expect(p),
          ScriptedServer::send(kPasswordOk), ScriptedServer::expect("state on"),
          ScriptedServer::send(kStateOnOk + stateLine("RECONNECTING,server_poll") + kPrompt),
          ScriptedServer::expect(u), ScriptedServer::send(kUserOk), ScriptedServer::expect(p),
          ScriptedServer::send(kPasswordOk + kConnected), ScriptedServer::holdOpen()},
         user,
         password,
         true,
         {Reconnecting, TunnelIpAssigned},
         {u, p, u, p},
         1,
         all});
    // An encrypted private key: nothing can answer, so OpenVPN is told to end at once.
    cases.push_back({"passphrase of the private key asked",
                     {ScriptedServer::send(kGreeting + kKeyPassphraseRequest),
                      ScriptedServer::expect("signal SIGTERM"), ScriptedServer::holdOpen()},
                     user,
                     password,
                     false,
                     {CredentialsRequested},
                     {"signal SIGTERM"},
                     -1,
                     all,
                     "",
                     "Private Key"});
    // A static challenge and a password without the response: nothing is sent, the question
    // is told.
    cases.push_back(
        {"static challenge, no response in the password",
         {ScriptedServer::send(kGreeting + kChallengePrompt), ScriptedServer::holdOpen()},
         user,
         password,
         false,
         {CredentialsRequested},
         {},
         -1,
         all,
         "",
         "SC:1,Enter MFA code"});
    // A password already in the static-challenge response form is sent unchanged inside the
    // quotes.
    cases.push_back({"static challenge answered in OpenVPN's form",
                     {ScriptedServer::send(kGreeting + kChallengePrompt), ScriptedServer::expect(u),
                      ScriptedServer::send(kUserOk),
                      ScriptedServer::expect(passwordLine("\"SCRV1:czNjcmV0:MTIzNDU2\"")),
                      ScriptedServer::send(kPasswordOk), ScriptedServer::expect("state on"),
                      ScriptedServer::send(kStateOnOk + kConnected), ScriptedServer::holdOpen()},
                     user,
                     "SCRV1:czNjcmV0:MTIzNDU2",
                     true,
                     {TunnelIpAssigned},
                     {u, passwordLine("\"SCRV1:czNjcmV0:MTIzNDU2\"")},
                     1,
                     all});
    // Both in one text: the first line decides, wherever the text is cut.
    LoginCase both{"auth-failure, then CONNECTED,SUCCESS in one text",
                   upToStateOn(""),
                   user,
                   password,
                   false,
                   {AuthenticationFailed},
                   {u, p},
                   1,
                   0};
    // end() - 1 is the final holdOpen, so the auth-failure text followed by kConnected is sent
    // after the reply to state on and just before the hold.
    both.script.insert(both.script.end() - 1,
                       ScriptedServer::send(stateLine("RECONNECTING,auth-failure") + kConnected));
    // cuttable is set to all after the aggregate set it to 0, so every byte of the longer script
    // is a cut.
    both.cuttable = all;
    cases.push_back(both);
    return cases;
}

TEST(CMgmtServerBrokerTest, LoginDialoguesCutAtEveryByte) {
    EngineLogRecorder logger;
    for (const LoginCase& c : loginCases()) {
        // length is the sent text's length unless cuttable is smaller; cuts run from 0 through
        // length.
        const size_t length = std::min(ScriptedServer::sentLength(c.script), c.cuttable);
        for (size_t split = 0; split <= length; ++split) {
            SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(split));
            ScriptedServer server;
            server.play(c.script, split);
            // A fresh server and Rig per cut keep the cuts apart, while the recorder outlives them
            // all, so the log is searched for secrets over every cut of the case.
            Rig rig;
            rig.connectTo(server, true, c.managementPassword);

            EXPECT_EQ(rig.broker->authorize(c.user, c.password), c.succeeds);
            EXPECT_EQ(rig.kindsAfterConnect(), c.kinds);
            if (c.succeeds) {
                EXPECT_EQ(rig.channel->detailOf(TunnelIpAssigned), "10.8.0.6");
            }
            if (!c.lastDetail.empty() && !c.kinds.empty()) {
                EXPECT_EQ(rig.channel->detailOf(c.kinds.back()), c.lastDetail);
            }
            // Restart reasons must be copied from the text: a Reconnecting detail of server_poll
            // is found as ",RECONNECTING,server_poll," in the script's sent steps.
            if (!c.kinds.empty() && c.kinds.front() == Reconnecting) {
                // OpenVPN's reason for its restart.
                std::string sentText;
                for (const Step& step : c.script) sentText += step.text;
                EXPECT_NE(
                    sentText.find(",RECONNECTING," + rig.channel->detailOf(Reconnecting) + ","),
                    std::string::npos);
            }
            rig.broker->disonnect();
            // finish must report nothing left over.
            EXPECT_EQ(server.finish(), std::vector<std::string>());
            std::vector<std::string> sent = server.received();
            // The lines sent besides the state commands must equal the case's list, in order.
            EXPECT_EQ(withoutStateOn(sent), c.credentialLines);
            if (c.stateOnSent >= 0) {
                // A case that sends the state commands sends both, so the count removed is 2, or 0
                // when stateOnSent is 0.
                EXPECT_EQ(sent.size() - withoutStateOn(sent).size(),
                          2 * static_cast<size_t>(c.stateOnSent));
            }
            // A first credential line equal to the management password marks a case behind one;
            // that line is taken off so the order checks below see only the rest.
            if (!c.credentialLines.empty() && c.credentialLines.front() == c.managementPassword) {
                // The management password goes out before anything else.
                ASSERT_FALSE(sent.empty());
                EXPECT_EQ(sent.front(), c.managementPassword);
                sent.erase(sent.begin());
            }
            // Four credential lines mean the user and the password were asked for twice.
            if (c.succeeds && c.credentialLines.size() == 4) {
                // Asked again after a restart, which the state messages brought: given again
                // after the state commands.
                const auto stateOn = std::find(sent.begin(), sent.end(), "state on");
                // "state on" must come before the last two lines, which must be the second user
                // and password.
                EXPECT_LT(stateOn - sent.begin(), static_cast<long>(sent.size()) - 2);
                EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
                          std::vector<std::string>(c.credentialLines.begin() + 2,
                                                   c.credentialLines.end()));
            } else if (c.succeeds) {
                // The credentials go out before "state on" and "state" unless the prompt came
                // later.
                EXPECT_TRUE(sent.empty() || sent.front() == "state on" ||
                            (sent.size() >= 2 && sent[sent.size() - 2] == "state on" &&
                             sent.back() == "state"));
            }
        }
        // The log is searched once per case, after all its cuts, for the password and for the
        // management password.
        EXPECT_FALSE(logger.anyHolds(c.password)) << logger.dump();
        if (!c.managementPassword.empty()) {
            EXPECT_FALSE(logger.anyHolds(c.managementPassword)) << logger.dump();
        }
    }
}

// The script of an accepted login in which `afterStateOn` follows the reply to "state on".
std::vector<Step> acceptedLogin(const std::string& afterStateOn) {
    return {ScriptedServer::send(kGreeting + kPrompt),
            ScriptedServer::expect(userLine("\"tester\"")),
            ScriptedServer::send(kUserOk),
            ScriptedServer::expect(passwordLine("\"s3cret\"")),
            ScriptedServer::send(kPasswordOk),
            ScriptedServer::expect("state on"),
            ScriptedServer::send(kStateOnOk + afterStateOn),
            ScriptedServer::holdOpen()};
}

// The login against `script`, cut at every byte: it succeeds with TunnelIpAssigned only, whose
// detail is `address`.
void expectLoginWithAddress(const std::vector<Step>& script, const std::string& address) {
    // The same cut loop as the login table, for scripts that differ only in what follows the reply
    // to state on.
    for (size_t split = 0; split <= ScriptedServer::sentLength(script); ++split) {
        SCOPED_TRACE("cut at " + std::to_string(split));
        ScriptedServer server;
        server.play(script, split);
        Rig rig;
        rig.connectTo(server, true);
        EXPECT_TRUE(rig.broker->authorize("tester", "s3cret"));
        EXPECT_EQ(rig.kindsAfterConnect(), Kinds({TunnelIpAssigned}));
        EXPECT_EQ(rig.channel->detailOf(TunnelIpAssigned), address);
        rig.broker->disonnect();
        EXPECT_EQ(server.finish(), std::vector<std::string>());
    }
}

// A deferred login brings a VPN server's words as info messages: neither the connected
// marker, nor "auth-failure", nor a restart or a prompt inside them ends the login or gives it
// an address; OpenVPN's own CONNECTED state does.
TEST(CMgmtServerBrokerTest, ServerTextInsideMessagesDoesNotDecideTheLogin) {
    EngineLogRecorder logger;
    // Each line puts state-like text where only OpenVPN's own CONNECTED state may decide: inside
    // INFOMSG, INFO, ECHO and LOG messages, in an AUTH_PENDING state, and in one \r\n line that
    // holds a lone \n and a lone \r.
    const std::string hostile =
        ">INFOMSG:CONNECTED,SUCCESS,192.168.1.20,10.201.0.1,1194,,\r\n"
        ">INFOMSG:>STATE:1,CONNECTED,SUCCESS,192.168.1.20,,,,\r\n"
        ">INFOMSG:auth-failure\r\n"
        ">INFOMSG:>STATE:1,RECONNECTING,auth-failure,,,,,\r\n"
        ">INFO:>PASSWORD:Verification Failed: 'Auth'\r\n"
        ">ECHO:1700000000,RECONNECTING,init_instance\r\n"
        ">LOG:1700000000,I,RECONNECTING,server_poll\r\n"
        ">INFOMSG:ERROR: refused\r\n"
        ">INFOMSG:>PASSWORD:Need 'Auth' username/password\r\n"
        ">STATE:1700000000,AUTH_PENDING,CONNECTED,SUCCESS,192.168.1.20,,,,\r\n"
        ">INFOMSG:lone line ends\n>STATE:1,CONNECTED,SUCCESS,1.2.3.4,,,,\r"
        ">STATE:1,CONNECTED,SUCCESS,1.2.3.5,,,,\r\n";
    expectLoginWithAddress(acceptedLogin(hostile + kConnected), "10.8.0.6");
}

// The tunnel's address is the local IPv4 field of the CONNECTED state, the local IPv6 field
// when there is none.
TEST(CMgmtServerBrokerTest, AnIPv6OnlyTunnelReportsItsIPv6Address) {
    EngineLogRecorder logger;
    // The IPv4 field after SUCCESS is empty, so the last field, fd00:8::1000, becomes the address.
    expectLoginWithAddress(
        acceptedLogin(">STATE:1700000000,CONNECTED,SUCCESS,,10.201.0.1,1194,,,fd00:8::1000\r\n"),
        "fd00:8::1000");
    // With both fields filled, the IPv4 address wins.
    expectLoginWithAddress(
        acceptedLogin(
            ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,10.201.0.1,1194,,,fd00:8::1000\r\n"),
        "10.8.0.6");
}

// A route OpenVPN could not set (a pushed gateway nobody reaches) leaves the tunnel up: the first
// connection that OpenVPN reports with a route error ends the login as connected, with its
// address.
TEST(CMgmtServerBrokerTest, AFirstConnectionWithARouteErrorIsConnected) {
    EngineLogRecorder logger;
    expectLoginWithAddress(
        acceptedLogin(">STATE:1700000000,CONNECTED,ROUTE_ERROR,10.8.0.6,10.201.0.1,1194,,\r\n"),
        "10.8.0.6");
}

TEST(CMgmtServerBrokerTest, LoginDetailsAndLogLines) {
    EngineLogRecorder logger;
    ScriptedServer server;
    // Plays the first login case, the accepted dialogue with WAIT, ASSIGN_IP and CONNECTED after
    // state on.
    server.play(loginCases().front().script);
    Rig rig;
    rig.connectTo(server);
    ASSERT_TRUE(rig.broker->authorize("tester", "s3cret"));
    rig.broker->disonnect();
    server.finish();

    // MgmtConnected is raised first and carries no detail.
    EXPECT_EQ(rig.channel->events().front(), (EventRecordingChannel::Event{MgmtConnected, ""}));
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Authorization..."), 1u);
    // Server text is logged behind "MANAGEMENT: "; the greeting and the prompt, sent in one step,
    // make one log line.
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "MANAGEMENT: " + kGreeting + kPrompt), 1u);
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "MANAGEMENT: " + kUserOk), 1u);
    EXPECT_EQ(
        logger.count(EngineLogRecorder::Info, "Waiting for the authorization process to finish..."),
        1u);
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Authorized successfully"), 1u);
    // The password command is logged only up to its quoted value.
    EXPECT_EQ(
        logger.count(EngineLogRecorder::Debug, "Write data to the socket: password 'Auth' [...]"),
        1u);
    EXPECT_FALSE(logger.anyHolds("s3cret")) << logger.dump();
}

// Each pair of credentials is refused at the login and at a re-authorization with `reason`
// logged, and not one byte reaches the management interface.
void expectRefusedBeforeSending(const std::vector<std::pair<std::string, std::string>>& credentials,
                                const std::string& reason) {
    // Each pair gets its own recorder, server and Rig, so the counts below are per pair.
    for (const auto& c : credentials) {
        EngineLogRecorder logger;
        ScriptedServer server;
        // The server only greets and prompts and never expects a line, so any byte sent would show
        // in received().
        server.play({ScriptedServer::send(kGreeting + kPrompt), ScriptedServer::holdOpen()});
        Rig rig;
        rig.connectTo(server);

        EXPECT_FALSE(rig.broker->authorize(c.first, c.second));
        EXPECT_FALSE(rig.broker->reAuthorize(c.first, c.second));

        rig.broker->disonnect();
        EXPECT_TRUE(server.finish().empty());
        EXPECT_TRUE(server.received().empty());
        // One AuthenticationFailed from authorize and one from reAuthorize, with the reason logged
        // for each.
        EXPECT_EQ(rig.kindsAfterConnect(), Kinds({AuthenticationFailed, AuthenticationFailed}));
        EXPECT_EQ(logger.count(EngineLogRecorder::Error, reason), 2u);
    }
}

// A line break or NUL in a credential would cut the command line: nothing is sent.
TEST(CMgmtServerBrokerTest, CredentialsThatDoNotFitOnOneLineAreRefusedBeforeSending) {
    const std::vector<std::pair<std::string, std::string>> credentials = {
        {"tester", "pass\rword"},
        {"tester", "pass\nstate off"},
        {"tes\nter", "password"},
        {"tester", std::string("pass\0word", 9)},
    };
    expectRefusedBeforeSending(credentials,
                               "The user name or the password holds a line break or a NUL "
                               "character; the credentials were not sent");
}

// A credential longer than OpenVPN takes would be cut or refused by OpenVPN, and the rest of an
// overflowing line would run as a command: nothing is sent, neither at the login nor at a
// re-authorization.
TEST(CMgmtServerBrokerTest, CredentialsLongerThanOpenVpnTakesAreRefusedBeforeSending) {
    // 256 bytes, one past the 255 that the log line names.
    const std::string tooLong(256, 'x');
    // 1000 + 60 + 16 = 1076 bytes, with a command at the end of the overflow.
    const std::string injection =
        std::string(1000, 'A') + std::string(60, ' ') + "signal SIGTERM #";
    const std::vector<std::pair<std::string, std::string>> credentials = {
        {"tester", tooLong}, {tooLong, "password"}, {"tester", injection}};
    expectRefusedBeforeSending(credentials,
                               "The user name or the password is longer than 255 bytes, more "
                               "than OpenVPN takes; the credentials were not sent");
}

TEST(CMgmtServerBrokerTest, AuthorizeWithoutAConnectionReportsTheMissingSocket) {
    EngineLogRecorder logger;
    Rig rig;
    // Without connect there is no socket: authorize fails and reports the missing socket as
    // MgmtConnectionError, the only event raised.
    EXPECT_FALSE(rig.broker->authorize("tester", "s3cret"));
    const std::vector<EventRecordingChannel::Event> events = rig.channel->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, MgmtConnectionError);
    // Only the start of the detail is compared; the same full detail must also be logged once as
    // an error.
    EXPECT_EQ(events[0].detail.rfind(kMissingSocket, 0), 0u) << events[0].detail;
    EXPECT_EQ(logger.count(EngineLogRecorder::Error, events[0].detail), 1u);
}

TEST(CMgmtServerBrokerTest, ConnectTriesElevenTimesWhenNothingListens) {
    EngineLogRecorder logger;
    Rig rig;
    // closedPort gives a port with no listener, so each attempt is refused and connect returns
    // false after retrying.
    EXPECT_FALSE(rig.broker->connect("127.0.0.1", ScriptedServer::closedPort(), ""));
    const std::vector<EventRecordingChannel::Event> events = rig.channel->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, MgmtConnectionError);
    EXPECT_NE(events[0].detail.find("Connection refused"), std::string::npos) << events[0].detail;
    // Eleven attempt lines come from the socket's connect, and one line from the connection as a
    // whole.
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Connecting to the endpoint: 127.0.0.1"), 11u);
    EXPECT_EQ(
        logger.count(EngineLogRecorder::Info, "Connection to the OpenVPN Management Interface"),
        1u);
}

// traffic lists the counter pairs passed to traffic subscribers, in order; unhandled is the text
// that handleIncomingMessages must return.
struct PollCase {
    const char* name;
    std::string transcript;
    Kinds kinds;
    std::vector<std::pair<int, int>> traffic;
    std::string unhandled;
};

// Polls `c.transcript` cut at every byte; every cut gives the same notifications and the same
// unhandled lines.
void expectPolled(const PollCase& c, const std::vector<std::string>& reconnectedDetails = {}) {
    // The sentinel line comes back unhandled after everything else, so its arrival shows that the
    // whole transcript was processed.
    const std::string sentinel = "END-OF-CASE\r\n";
    const std::string transcript = c.transcript + sentinel;
    for (size_t split = 0; split <= transcript.size(); ++split) {
        SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(split));
        ScriptedServer server;
        server.play({ScriptedServer::send(transcript), ScriptedServer::holdOpen()}, split);
        Rig rig;
        // No wait for data here, because the polling loop waits itself.
        rig.connectTo(server, false);
        std::string unhandled;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls until the gathered text ends with the sentinel or 5 seconds pass; on a timeout the
        // comparison after the loop fails.
        while ((unhandled.size() < sentinel.size() ||
                unhandled.compare(unhandled.size() - sentinel.size(), sentinel.size(), sentinel) !=
                    0) &&
               std::chrono::steady_clock::now() < deadline) {
            const std::string text = rig.broker->handleIncomingMessages();
            // An empty poll waits for more data before the next one, so the loop does not spin.
            if (text.empty()) rig.broker->waitForIncoming(100, -1);
            unhandled += text;
        }
        EXPECT_EQ(unhandled, c.unhandled + sentinel);
        EXPECT_EQ(rig.kindsAfterConnect(), c.kinds);
        EXPECT_EQ(rig.channel->traffic(), c.traffic);
        // Reconnected details must match the list given, which is empty by default.
        EXPECT_EQ(rig.channel->details(Reconnected), reconnectedDetails);
        rig.broker->disonnect();
        server.finish();
    }
}

// Every line of a polled text counts, wherever the reads cut the text.
TEST(CMgmtServerBrokerTest, PolledLinesRaiseTheirNotificationsWhereverTheDataIsCut) {
    // A restart while connected, raised as ConnectionLost in most of the cases below.
    const std::string lost = stateLine("RECONNECTING,ping-restart");
    const std::string wait = stateLine("WAIT");
    // Counters are read like atoi and held in int range: 3000000000 becomes INT_MAX, -12 stays, "
    // +7abc" reads 7, "x" reads 0, and -9999999999 becomes INT_MIN. A counter line without a comma
    // raises nothing and comes back unhandled, and a second RECONNECTING state after a loss comes
    // back unhandled as well.
    const std::vector<PollCase> cases = {
        {"counters", ">BYTECOUNT:2207,1264\r\n", {}, {{2207, 1264}}, ""},
        {"counters behind another line",
         ">INFO:hello\r\n>BYTECOUNT:5,6\r\n",
         {},
         {{5, 6}},
         ">INFO:hello\r\n"},
        {"counters without a comma", ">BYTECOUNT:77\r\n", {}, {}, ">BYTECOUNT:77\r\n"},
        // A read that ends right after the request takes it as a line: its line end, in the
        // next read, is no empty line.
        {"the password request with its line end",
         "ENTER PASSWORD:\r\n>BYTECOUNT:1,2\r\n",
         {},
         {{1, 2}},
         "ENTER PASSWORD:\r\n"},
        {"counters read like atoi, held in range",
         ">BYTECOUNT:3000000000,-12\r\n>BYTECOUNT: +7abc,x\r\n>BYTECOUNT:1,-9999999999\r\n",
         {},
         {{INT_MAX, -12}, {7, 0}, {1, INT_MIN}},
         ""},
        {"counters and a ping restart",
         ">BYTECOUNT:1,2\r\n" + lost,
         {ConnectionLost},
         {{1, 2}},
         ""},
        {"a TCP server closing the connection",
         stateLine("RECONNECTING,connection-reset"),
         {ConnectionLost},
         {},
         ""},
        {"a TLS error", stateLine("RECONNECTING,tls-error"), {ConnectionLost}, {}, ""},
        {"credentials refused while connected",
         stateLine("RECONNECTING,auth-failure"),
         {ConnectionLost, ReconnectAuthFailed},
         {},
         ""},
        {"a restart is one loss, not one per state message",
         lost + stateLine("RECONNECTING,connection-reset"),
         {ConnectionLost},
         {},
         stateLine("RECONNECTING,connection-reset")},
        {"connected and a prompt while not disconnected",
         kConnected + kPrompt,
         {},
         {},
         kConnected + kPrompt},
        // A restart that loads the key again (SIGHUP): nothing can answer the passphrase.
        {"the key's passphrase asked while connected",
         kKeyPassphraseRequest + ">BYTECOUNT:1,2\r\n",
         {CredentialsRequested},
         {{1, 2}},
         ""},
    };
    for (const PollCase& c : cases) {
        expectPolled(c);
    }
    // Reconnected carries the tunnel's address after the reconnect.
    expectPolled({"lost and reconnected",
                  lost + wait + kConnected + kPrompt,
                  {ConnectionLost, Reconnected},
                  {},
                  wait + kPrompt},
                 {"10.8.0.6"});
    expectPolled({"credentials asked and refused after a loss",
                  lost + kPrompt + stateLine("RECONNECTING,auth-failure") + kConnected,
                  {ConnectionLost, CredentialsRequested, ReconnectAuthFailed, Reconnected},
                  {},
                  ""},
                 {"10.8.0.6"});
    // The IPv4 field is empty, so Reconnected carries fd00:8::1000.
    expectPolled({"an IPv6-only tunnel reconnected",
                  lost + ">STATE:18,CONNECTED,SUCCESS,,10.201.0.1,1194,,,fd00:8::1000\r\n",
                  {ConnectionLost, Reconnected},
                  {},
                  ""},
                 {"fd00:8::1000"});
    // Back, with a route OpenVPN could not set: still a reconnection, with its address.
    expectPolled({"reconnected with a route error",
                  lost + ">STATE:18,CONNECTED,ROUTE_ERROR,10.8.0.6,10.201.0.1,1194,,\r\n",
                  {ConnectionLost, Reconnected},
                  {},
                  ""},
                 {"10.8.0.6"});
}

// A VPN server's words reach the management interface inside OpenVPN's info, echo, log and
// pending-authentication messages (and an authentication token): they are lines to print, never
// OpenVPN's own state, counters or prompts, also while OpenVPN is reconnecting.
TEST(CMgmtServerBrokerTest, ServerTextInsideMessagesRaisesNothingWhenPolled) {
    const std::string lost = stateLine("RECONNECTING,ping-restart");
    // Each line hides counters, a state, a prompt or a restart reason inside another message,
    // behind a prefix such as BYTECOUNT_CLI, or as bare text with no > at all.
    const std::vector<std::string> hostile = {
        ">INFOMSG:>BYTECOUNT:2147483647,2147483647\r\n",
        ">INFOMSG:CR_TEXT:R,E:RECONNECTING,ping-restart\r\n",
        ">INFO:>STATE:1,RECONNECTING,ping-restart,,,,,\r\n",
        ">ECHO:1700000000,>BYTECOUNT:5,5\r\n",
        ">LOG:1700000000,I,>STATE:1,CONNECTED,SUCCESS,192.168.1.20,,,,\r\n",
        ">INFOMSG:WEB_AUTH::CONNECTED,SUCCESS,192.168.1.20\r\n",
        ">INFOMSG:>PASSWORD:Need 'Auth' username/password\r\n",
        ">INFOMSG:RECONNECTING,auth-failure\r\n",
        ">PASSWORD:Auth-Token:>STATE:1,CONNECTED,SUCCESS,192.168.1.20,,,,\r\n",
        ">BYTECOUNT_CLI:1,2,3\r\n",
        ">INFOMSG:lone line ends\n>BYTECOUNT:9,9\r>STATE:1,CONNECTED,SUCCESS,1.2.3.4,,,,\r\n",
        "CONNECTED,SUCCESS,192.168.1.20\r\n",
    };
    std::string all;
    for (const std::string& line : hostile) {
        all += line;
    }
    // All of the text comes back unhandled and nothing is raised, both while connected and after a
    // loss.
    expectPolled({"connected", all, {}, {}, all});
    expectPolled({"reconnecting", lost + all, {ConnectionLost}, {}, all});
}

TEST(CMgmtServerBrokerTest, PollingWithNothingWaitingDoesNotRead) {
    EngineLogRecorder logger;
    ScriptedServer server;
    server.play({ScriptedServer::holdOpen()});
    Rig rig;
    rig.connectTo(server, false);
    // Nothing is waiting, so the poll returns empty and, as the recorder shows, logs no read.
    EXPECT_EQ(rig.broker->handleIncomingMessages(), "");
    EXPECT_FALSE(logger.anyHolds("Read data from the socket")) << logger.dump();
    EXPECT_EQ(rig.kindsAfterConnect(), Kinds());
    rig.broker->disonnect();
    server.finish();
}

TEST(CMgmtServerBrokerTest, ProcessCommandSendsOneLineAndReturnsTheReply) {
    struct Case {
        std::string command;
        std::string lineSent;
    };
    // Only a trailing \r\n is removed before the broker adds its own line end: "pid\r\n" goes out
    // as pid, while "status\n" keeps its \n, as the logged "status\n\r\n" shows.
    const std::vector<Case> cases = {
        {"bytecount 1", "bytecount 1"}, {"pid\r\n", "pid"}, {"status\n", "status\n"}};
    const std::string reply = "SUCCESS: done\r\n";
    for (const Case& c : cases) {
        EngineLogRecorder logger;
        ScriptedServer server;
        server.play({ScriptedServer::expect(c.lineSent), ScriptedServer::send(reply),
                     ScriptedServer::holdOpen()});
        Rig rig;
        rig.connectTo(server, false);
        // processCommand returns the reply line as it was read.
        EXPECT_EQ(rig.broker->processCommand(c.command), reply);
        rig.broker->disonnect();
        EXPECT_TRUE(server.finish().empty());
        EXPECT_EQ(server.received(), std::vector<std::string>({c.lineSent}));
        EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Process command: " + c.lineSent + "\r\n"),
                  1u);
        EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Process command result: " + reply), 1u);
    }
}

// A host may answer a credential request by pushing a password command of its own.
TEST(CMgmtServerBrokerTest, ProcessCommandLogsAPasswordCommandWithoutThePassword) {
    EngineLogRecorder logger;
    const std::string line = "password 'Auth' \"pushed secret\"";
    ScriptedServer server;
    server.play({ScriptedServer::expect(line), ScriptedServer::send(kPasswordOk),
                 ScriptedServer::holdOpen()});
    Rig rig;
    rig.connectTo(server, false);
    // The line goes out unchanged; only the log masks the quoted password.
    EXPECT_EQ(rig.broker->processCommand(line), kPasswordOk);
    rig.broker->disonnect();
    EXPECT_TRUE(server.finish().empty());
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Process command: password 'Auth' [...]"), 1u);
    EXPECT_FALSE(logger.anyHolds("pushed secret")) << logger.dump();
}

TEST(CMgmtServerBrokerTest, ProcessCommandWithAnEmptyCommandSendsNothing) {
    EngineLogRecorder logger;
    ScriptedServer server;
    server.play({ScriptedServer::holdOpen()});
    Rig rig;
    rig.connectTo(server, false);
    // An empty command returns empty and leaves no trace in the log or on the wire.
    EXPECT_EQ(rig.broker->processCommand(""), "");
    rig.broker->disonnect();
    server.finish();
    EXPECT_TRUE(server.received().empty());
    EXPECT_FALSE(logger.anyHolds("Process command")) << logger.dump();
}

TEST(CMgmtServerBrokerTest, ProcessCommandOnAClosedConnectionReportsTheError) {
    EngineLogRecorder logger;
    ScriptedServer server;
    // expect without holdOpen: the server closes after the line, so reading the reply meets end of
    // file.
    server.play({ScriptedServer::expect("pid")});
    Rig rig;
    rig.connectTo(server, false);
    // The command returns empty; the end is raised as MgmtConnectionError with the detail "End of
    // file" and logged once.
    EXPECT_EQ(rig.broker->processCommand("pid"), "");
    server.finish();
    EXPECT_EQ(rig.kindsAfterConnect(), Kinds({MgmtConnectionError}));
    EXPECT_EQ(rig.channel->detailOf(MgmtConnectionError), "End of file");
    EXPECT_EQ(logger.count(EngineLogRecorder::Error, "End of file"), 1u);
}

TEST(CMgmtServerBrokerTest, ReAuthorizeSendsBothCredentialLines) {
    EngineLogRecorder logger;
    const std::string u = userLine("\"new user\"");
    // The quotes inside the new password are escaped with backslashes, so new "pw" goes out as
    // "new \"pw\"".
    const std::string p = passwordLine("\"new \\\"pw\\\"\"");
    ScriptedServer server;
    server.play({ScriptedServer::expect(u), ScriptedServer::send(kUserOk),
                 ScriptedServer::expect(p), ScriptedServer::send(kPasswordOk),
                 ScriptedServer::holdOpen()});
    Rig rig;
    rig.connectTo(server, false);
    EXPECT_TRUE(rig.broker->reAuthorize("new user", "new \"pw\""));
    rig.broker->disonnect();
    EXPECT_TRUE(server.finish().empty());
    EXPECT_EQ(server.received(), std::vector<std::string>({u, p}));
    // A successful reAuthorize raises nothing.
    EXPECT_EQ(rig.kindsAfterConnect(), Kinds());
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Re-authorizing user..."), 1u);
    EXPECT_FALSE(logger.anyHolds("new \"pw\"")) << logger.dump();
}

TEST(CMgmtServerBrokerTest, ReAuthorizeFailures) {
    const std::string u = userLine("\"tester\"");
    struct Case {
        const char* name;
        std::vector<Step> script;
        Kinds kinds;
        std::string logLine;
    };
    // A refused user name stops before the password is sent and raises AuthenticationFailed; a
    // closed connection raises MgmtConnectionError, and its log line adds the error text.
    const std::vector<Case> cases = {
        {"user name refused",
         {ScriptedServer::expect(u), ScriptedServer::send("ERROR: not needed\r\n"),
          ScriptedServer::holdOpen()},
         {AuthenticationFailed},
         "Failed to send credentials to the mgmt instance during re-authorization"},
        {"connection closed",
         {ScriptedServer::expect(u)},
         {MgmtConnectionError},
         "Failed to send credentials to the mgmt instance during re-authorization. Error: End "
         "of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineLogRecorder logger;
        ScriptedServer server;
        server.play(c.script);
        Rig rig;
        rig.connectTo(server, false);
        EXPECT_FALSE(rig.broker->reAuthorize("tester", "s3cret"));
        rig.broker->disonnect();
        server.finish();
        EXPECT_EQ(server.received(), std::vector<std::string>({u}));
        EXPECT_EQ(rig.kindsAfterConnect(), c.kinds);
        EXPECT_EQ(logger.count(c.logLine), 1u) << logger.dump();
    }
}

TEST(CMgmtServerBrokerTest, CheckConnectionLooksForTheTestReply) {
    const std::string expected =
        "[0] The purpose of this command is to generate large amounts of output.\r\n";
    // Only the exact first line of the test command's output counts as success, so an error reply
    // makes checkConnection return false.
    for (const std::string& reply : {expected, std::string("ERROR: unknown command\r\n")}) {
        ScriptedServer server;
        server.play({ScriptedServer::expect("test 1"), ScriptedServer::send(reply),
                     ScriptedServer::holdOpen()});
        Rig rig;
        rig.connectTo(server, false);
        EXPECT_EQ(rig.broker->checkConnection(), reply == expected);
        rig.broker->disonnect();
        EXPECT_TRUE(server.finish().empty());
    }
}

}  // namespace

namespace {

// A peer that floods counters faster than a slow traffic subscriber takes them: the engine's
// real channel drops what exceeds its budget, and nothing escapes the broker.
TEST(CMgmtServerBrokerFloodTest, CountersFasterThanASlowSubscriberAreDroppedNotThreaded) {
    EngineLogRecorder logger;
    // 300000 counter lines, then an INFO line whose return marks the end of the flood.
    const int lines = 300000;
    std::string flood;
    for (int i = 0; i < lines; ++i) {
        flood += ">BYTECOUNT:" + std::to_string(i) + ",1\r\n";
    }
    flood += ">INFO:end of flood\r\n";
    ScriptedServer server;
    server.play({ScriptedServer::send(flood), ScriptedServer::holdOpen()});

    auto channel = boost::make_shared<ostrel::management::CNotificationChannel>();
    // calls counts deliveries, inside the callbacks running now, and peak the most seen running at
    // once.
    std::atomic<int> calls{0}, inside{0}, peak{0};
    testsupport::Latch slow;
    // Each callback blocks on the latch until the test opens it, so deliveries pile up and the
    // channel's budget is reached.
    channel->subscribe([&](int, int) {
        ++calls;
        const int now = ++inside;
        int seen = peak;
        // Raises peak to now unless a higher value is stored already; compare_exchange_weak
        // reloads seen on failure and may fail spuriously, hence the loop.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        slow.waitOpen();
        --inside;
    });
    auto socketIO = boost::make_shared<BoostTcpSocketIO>();
    CMgmtServerBroker broker(socketIO, channel);
    ASSERT_TRUE(broker.connect("127.0.0.1", server.port(), ""));
    std::string unhandled;
    // Polling must reach the INFO line within 120 seconds while the callbacks stay blocked, so the
    // blocked subscriber does not hold up the broker's reading.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            unhandled += broker.handleIncomingMessages();
            return unhandled.find("end of flood") != std::string::npos;
        },
        std::chrono::seconds(120)));
    // No more callbacks ran at once than cMaxDeliveries.
    EXPECT_LE(peak.load(), ostrel::management::CNotificationChannel::cMaxDeliveries);
    size_t dropped = 0;
    for (const auto& line : logger.lines()) {
        // find(...) == 0 holds only for lines that start with the drop message, and the bool adds
        // 0 or 1.
        dropped += line.message.find("The notification was dropped (") == 0;
    }
    EXPECT_GT(dropped, 0u);
    slow.open();
    // Once the latch opens, the blocked callbacks finish before the counts are compared.
    ASSERT_TRUE(testsupport::eventually([&] { return inside == 0; }));
    // Delivered plus dropped must make 300000, so no counter is lost without a log line.
    EXPECT_EQ(static_cast<size_t>(calls) + dropped, static_cast<size_t>(lines))
        << "each counter is either delivered or dropped with a log line";
    broker.disonnect();
    server.finish();
}

}  // namespace

namespace {

// A peer that closes the connection ends the login's wait for the first data, and after a
// login it is reported once, however often the worker polls.
TEST(CMgmtServerBrokerEndOfFileTest, APeerThatClosesEndsTheLoginAndIsReportedOnce) {
    {
        SCOPED_TRACE("closed before the first data");
        EngineLogRecorder logger;
        ScriptedServer server;
        // The empty script sends nothing, and finish right after connecting leaves the peer closed
        // before any data.
        server.play({});
        Rig rig;
        rig.connectTo(server, false);
        server.finish();
        bool loggedIn = true;
        {
            // authorize runs in the background, so a login stuck waiting for data fails the check
            // after 10 seconds instead of hanging the test.
            testsupport::Background login([&] { loggedIn = rig.broker->authorize("u", "p"); });
            ASSERT_TRUE(login.finishedWithin(std::chrono::seconds(10)))
                << "the login still waits for data";
        }
        EXPECT_FALSE(loggedIn);
        EXPECT_EQ(rig.kindsAfterConnect(), Kinds({MgmtConnectionError}));
        EXPECT_EQ(rig.channel->detailOf(MgmtConnectionError), "End of file");
    }
    {
        SCOPED_TRACE("closed after the login");
        EngineLogRecorder logger;
        ScriptedServer server;
        // No holdOpen: the server closes after its reply to state on, which carries the CONNECTED
        // state.
        server.play({ScriptedServer::send(kGreeting), ScriptedServer::expect("state on"),
                     ScriptedServer::send(kStateOnOk + kConnected)});
        Rig rig;
        rig.connectTo(server);
        ASSERT_TRUE(rig.broker->authorize("u", "p"));
        server.finish();
        // Three polls on the closed connection return nothing, and the end is raised as
        // MgmtConnectionError and logged only once.
        for (int poll = 0; poll < 3; ++poll) {
            EXPECT_EQ(rig.broker->handleIncomingMessages(), "");
        }
        EXPECT_EQ(rig.kindsAfterConnect(), Kinds({TunnelIpAssigned, MgmtConnectionError}));
        EXPECT_EQ(logger.count(EngineLogRecorder::Error, "End of file"), 1u);
        // A command on the dead connection returns empty and raises nothing more.
        EXPECT_EQ(rig.broker->processCommand("pid"), "");
        EXPECT_EQ(rig.kindsAfterConnect(), Kinds({TunnelIpAssigned, MgmtConnectionError}))
            << "a dead connection is reported once";
    }
}

}  // namespace
