// The daemon's responder against the Python peer's BackendResponse server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "Eventually.h"
#include "Loopback.h"
#include "PythonPeer.h"
#include "Recording.h"
#include "requests/FrontendResponder.h"

using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::transport::TTransportException;
using namespace testsupport;

namespace {

struct Send {
    std::function<void(FrontendResponder&)> call;
    const char* received;
};

TEST(Responder, EveryCallbackReachesTheFrontEndWithItsArguments) {
    PythonServer frontEnd("response");
    FrontendResponder responder(frontEnd.port(), frontEnd.pid());
    responder.connect();
    responder.connect();  // a second open leaves the connection as it is
    const std::vector<Send> sends{
        {[](FrontendResponder& r) { r.sendOvpnStarted(); }, "onOvpnStarted()"},
        {[](FrontendResponder& r) { r.sendOvpnConnected(); }, "onOvpnConnected()"},
        {[](FrontendResponder& r) { r.sendOvpnDisconnectOk(); }, "onOvpnDisconnectedOk()"},
        {[](FrontendResponder& r) { r.sendOvpnTerminated(); }, "onOvpnTerminated()"},
        {[](FrontendResponder& r) { r.sendAuthenticationFailed(); }, "onAuthenticationFailed()"},
        {[](FrontendResponder& r) { r.sendObfsCertError(); }, "onObfsCertError()"},
        {[](FrontendResponder& r) { r.sendAssignedIP("10.8.0.6"); }, "onAssignedIP(10.8.0.6)"},
        {[](FrontendResponder& r) { r.sendTrafficStats(100, 200); }, "onTrafficStats(100, 200)"},
        {[](FrontendResponder& r) { r.sendOvpnLogs("line\r\n"); }, "onOvpnLogs(line\\r\\n)"},
        {[](FrontendResponder& r) {
             r.sendOvpnRouteSet("dst=10.8.0.0,gw=10.8.0.5,mask=255.0.0.0");
         },
         "onOvpnRouteSet(dst=10.8.0.0,gw=10.8.0.5,mask=255.0.0.0)"},
        {[](FrontendResponder& r) { r.sendNoHost(); }, "onNoHost()"},
        {[](FrontendResponder& r) { r.sendOvpnDisconnected(); }, "onOvpnDisconnected()"}};
    std::vector<std::string> expected;
    for (const auto& send : sends) {
        send.call(responder);
        expected.push_back(send.received);
    }
    EXPECT_EQ(expected, frontEnd.calls());

    // Closed and opened again: a new connection to the same port still works.
    responder.disconnect();  // not paused: the connection stays
    responder.sendNoHost();
    EXPECT_EQ(expected.size() + 1, frontEnd.calls().size());
    responder.pause();
    responder.disconnect();
    responder.sendNoHost();  // paused: nothing goes out, nothing fails
    EXPECT_EQ(expected.size() + 1, frontEnd.calls().size());
    responder.target(frontEnd.port(), frontEnd.pid());
    responder.connect();
    responder.sendOvpnDisconnected();
    EXPECT_EQ("onOvpnDisconnected()", frontEnd.calls().back());
    EXPECT_EQ(expected.size() + 2, frontEnd.calls().size());
}

TEST(Responder, ANewTargetMovesTheCallbacks) {
    PythonServer first("response");
    PythonServer second("response");
    FrontendResponder responder(first.port(), first.pid());
    responder.sendOvpnStarted();
    responder.target(second.port(), second.pid());
    responder.sendOvpnConnected();
    EXPECT_EQ(std::vector<std::string>{"onOvpnStarted()"}, first.calls());
    EXPECT_EQ(std::vector<std::string>{"onOvpnConnected()"}, second.calls());
}

// A listener with TCP_DEFER_ACCEPT (Thrift C++'s server socket sets it) has the kernel complete
// the accept only once data has arrived: the first callback goes without waiting for it. Held
// for an hour, a deferral outlasts every time-out of a responder that waited for the accept.
TEST(Responder, CallbacksReachAListenerThatDefersTheAccept) {
    for (const int deferral : {3600, 0}) {
        SCOPED_TRACE("TCP_DEFER_ACCEPT " + std::to_string(deferral));
        auto handler = std::make_shared<RecordingResponseHandler>();
        LoopbackServer frontEnd(std::make_shared<fw_response::BackendResponseProcessor>(handler),
                                std::make_shared<TBinaryProtocolFactory>(), deferral);
        FrontendResponder responder(frontEnd.port(), ::getpid());
        responder.sendOvpnStarted();
        responder.sendAssignedIP("10.8.0.6");
        EXPECT_EQ((std::vector<std::string>{"onOvpnStarted()", "onAssignedIP(10.8.0.6)"}),
                  handler->lines());
    }
}

TEST(Responder, ConcurrentSendsArriveWhole) {
    PythonServer frontEnd("response");
    FrontendResponder responder(frontEnd.port(), frontEnd.pid());
    responder.connect();
    const int threads = 8, each = 25;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                responder.sendOvpnLogs("thread " + std::to_string(t) + " line " +
                                       std::to_string(i) + "\r\n");
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    const auto calls = frontEnd.calls();
    ASSERT_EQ(static_cast<size_t>(threads * each), calls.size());
    for (const auto& call : calls) {
        EXPECT_EQ(0u, call.rfind("onOvpnLogs(thread ", 0)) << call;
        EXPECT_EQ("\\r\\n)", call.substr(call.size() - 5)) << call;
    }
}

TEST(Responder, ASendOpensTheConnectionAndFailsWhenTheFrontEndIsGone) {
    auto frontEnd = std::make_unique<PythonServer>("response");
    {
        // The peer serves one connection at a time: this one ends with the responder.
        FrontendResponder neverOpened(frontEnd->port(), frontEnd->pid());
        neverOpened.sendOvpnStarted();
        EXPECT_EQ(std::vector<std::string>{"onOvpnStarted()"}, frontEnd->calls());
    }

    FrontendResponder responder(frontEnd->port(), frontEnd->pid());
    responder.connect();
    responder.sendOvpnStarted();
    frontEnd.reset();
    EXPECT_THROW(responder.sendOvpnStarted(), TTransportException);
    // Nothing listens: each later send tries to open once and fails.
    EXPECT_THROW(responder.sendOvpnStarted(), TTransportException);
}

TEST(Responder, AFrontEndThatNeverAnswersReleasesTheSenderAfterTheTimeOut) {
    SilentLoopbackServer silent;  // accepts, never reads or answers
    FrontendResponder responder(silent.port(), ::getpid());
    responder.connect();
    // It gave up for the receive time-out, not at once for another failure.
    try {
        responder.sendOvpnStarted();
        ADD_FAILURE() << "a front end that never answers was taken for one that did";
    } catch (const TTransportException& e) {
        EXPECT_EQ(TTransportException::TIMED_OUT, e.getType()) << e.what();
    }
    // The next send opens a new connection instead of reading a late reply on the old one:
    // the port still never answers.
    EXPECT_THROW(responder.sendOvpnStarted(), TTransportException);
}

}  // namespace
