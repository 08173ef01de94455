/*
 * Checks that each engine class rejects a null dependency in its constructor with a message naming
 * the missing dependency, and that it builds when given real instances. A table of cases pairs a
 * constructing lambda with the text expected from `constructionError` for it. The real channel,
 * queue, array, socket, parser, broker and worker built first are shared by the cases that need
 * valid arguments, so each case leaves out only the one dependency under test. `leavingOut` makes
 * `FakeBuilder`s that withhold the manager's components one at a time.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <stdexcept>
#include <string>

#include "Construction.h"
#include "FakeEngine.h"
#include "management/CDefaultVpnWorker.h"
#include "management/CNotificationChannel.h"
#include "management/VpnManager.h"
#include "management/VpnManagerBuilder.h"
#include "management/commands/CCommandsPool.h"
#include "management/commands/ConnectToMgmt.h"
#include "management/commands/ConnectionFailureHandler.h"
#include "management/commands/DisconnectFromMgmt.h"
#include "management/commands/OvpnProcCrashHandler.h"
#include "management/commands/ReAuthorizeToMgmt.h"
#include "management/commands/StartOpenVPNClient.h"
#include "management/commands/StopOpenVPNClient.h"
#include "management/external-mgmt/CConsoleCommandReceiver.h"
#include "management/openvpn-mgmt/CMgmtServerBroker.h"
#include "management/openvpn-mgmt/OvpnLogsProcessor.h"
#include "management/openvpn-mgmt/OvpnProcessManager.h"
#include "management/queues/CConcurrentArray.h"
#include "management/queues/CConcurrentQueue.h"
#include "management/socketIO/BoostTcpSocketIO.h"

using testsupport::FakeBuilder;
using namespace ostrel::management;
using namespace ostrel::management::commands;

namespace {

using testsupport::constructionError;

// Each flag says whether the fake builder supplies that component. The cases clear them from the
// channel end, so (false, false, false) makes the channel the first missing component and (true,
// true, false) leaves only the pool missing.
boost::shared_ptr<FakeBuilder> leavingOut(bool channel, bool queue, bool pool) {
    auto builder = boost::make_shared<FakeBuilder>();
    builder->withChannel = channel;
    builder->withQueue = queue;
    builder->withPool = pool;
    return builder;
}

// Every engine class that takes dependencies names the first missing one; the others take none.
TEST(ConstructorsTest, NullDependenciesAreNamedInOrder) {
    const auto channel = boost::make_shared<CNotificationChannel>();
    const auto queue = boost::make_shared<CConcurrentQueue>();
    // A bound of 100 is only a valid size here. The cases "array, bound 0" and "array, bound 1"
    // show that 1 is the smallest bound accepted.
    const auto array = boost::make_shared<CConcurrentArray>(100);
    const auto parser = boost::make_shared<OvpnLogsProcessor>(channel, array);
    const auto socket = boost::make_shared<BoostTcpSocketIO>();
    const auto broker = boost::make_shared<CMgmtServerBroker>(socket, channel);
    const auto worker = boost::make_shared<CDefaultVpnWorker>(broker, queue);
    // A typed null pointer, captured by reference, so the handler constructors receive a
    // `VpnManager*` that is null rather than a bare `nullptr` literal.
    VpnManager* noManager = nullptr;
    const std::string noException = "(no exception)";
    const std::string channelText = "The ANotificationChannel instance can not be NULL";
    const std::string queueText = "The AConcurrentQueue instance can not be NULL";
    const std::string brokerText = "The AServerBroker instance can not be NULL";
    // When a class is given several null arguments, the expected text names the argument that
    // class checks first. That is not always the first parameter: `OvpnLogsProcessor(nullptr,
    // nullptr)` reports the array and `OvpnProcessManager(nullptr, nullptr)` reports the log
    // processor.
    const struct {
        const char* name;
        std::function<void()> construct;
        std::string expected;
    } cases[] = {
        {"manager, default builder", [] { VpnManager m; }, "(no exception)"},
        {"builder", [] { ostrel::management::VpnManagerBuilder b; }, "(no exception)"},
        {"pool", [] { ostrel::management::CCommandsPool p; }, "(no exception)"},
        {"manager, no builder", [] { VpnManager m(nullptr); },
         "The VpnManagerBuilder instance can not be NULL"},
        {"manager, builder left everything out",
         [] { VpnManager m(leavingOut(false, false, false)); },
         "The ANotificationChannel instance can not be NULL"},
        {"manager, builder left the queue and the pool out",
         [] { VpnManager m(leavingOut(true, false, false)); },
         "The AConcurrentQueue instance can not be NULL"},
        {"manager, builder left the pool out", [] { VpnManager m(leavingOut(true, true, false)); },
         "The ACommandsPool instance can not be NULL"},
        {"manager, builder left the port finder out",
         [] {
             // Starting from a builder that supplies channel, queue and pool, dropping only
             // `ports` makes the port finder the sole missing piece. The manager's check order is
             // therefore builder, channel, queue, pool, then port finder.
             auto builder = leavingOut(true, true, true);
             builder->ports.reset();
             VpnManager m(builder);
         },
         "The APortFinder instance can not be NULL"},
        {"manager, complete builder", [] { VpnManager m(leavingOut(true, true, true)); },
         "(no exception)"},
        {"channel", [] { CNotificationChannel c; }, noException},
        {"queue", [] { CConcurrentQueue q; }, noException},
        {"array, bound 0", [] { CConcurrentArray a(0); },
         "AConcurrentArray size must be greater than zero"},
        {"array, bound 1", [] { CConcurrentArray a(1); }, noException},
        {"receiver, no queue", [] { CConsoleCommandReceiver r(nullptr); }, queueText},
        {"receiver", [&] { CConsoleCommandReceiver r(queue); }, noException},
        {"parser, nothing", [] { OvpnLogsProcessor p(nullptr, nullptr); },
         "The AConcurrentArray instance can not be NULL"},
        {"parser, no channel", [&] { OvpnLogsProcessor p(nullptr, array); }, channelText},
        {"parser", [&] { OvpnLogsProcessor p(channel, array); }, noException},
        {"process manager, nothing", [] { OvpnProcessManager p(nullptr, nullptr); },
         "The ALogProcessor instance can not be NULL"},
        {"process manager, no channel", [&] { OvpnProcessManager p(nullptr, parser); },
         channelText},
        {"process manager", [&] { OvpnProcessManager p(channel, parser); }, noException},
        {"socket", [] { BoostTcpSocketIO s; }, noException},
        {"broker, nothing", [] { CMgmtServerBroker b(nullptr, nullptr); },
         "The ASocketIOHandler instance can not be NULL"},
        {"broker, no channel", [&] { CMgmtServerBroker b(socket, nullptr); }, channelText},
        {"broker", [&] { CMgmtServerBroker b(socket, channel); }, noException},
        {"worker, nothing", [] { CDefaultVpnWorker w(nullptr, nullptr); }, brokerText},
        {"worker, no queue", [&] { CDefaultVpnWorker w(broker, nullptr); }, queueText},
        {"worker", [&] { CDefaultVpnWorker w(broker, queue); }, noException},
        {"start command", [] { StartOpenVPNClient c; }, noException},
        {"stop command", [] { StopOpenVPNClient c; }, noException},
        {"connect command, nothing", [] { ConnectToMgmt c(nullptr, nullptr); }, brokerText},
        {"connect command, no worker", [&] { ConnectToMgmt c(broker, nullptr); },
         "The AVpnWorker instance can not be NULL"},
        {"connect command", [&] { ConnectToMgmt c(broker, worker); }, noException},
        {"disconnect command, nothing", [] { DisconnectFromMgmt c(nullptr, nullptr); }, brokerText},
        {"disconnect command, no worker", [&] { DisconnectFromMgmt c(broker, nullptr); },
         "The AVpnWorker instance can not be NULL"},
        {"disconnect command", [&] { DisconnectFromMgmt c(broker, worker); }, noException},
        {"re-authorize command, no broker", [] { ReAuthorizeToMgmt c(nullptr); },
         "The broker instance cannot be NULL"},
        {"re-authorize command", [&] { ReAuthorizeToMgmt c(broker); }, noException},
        {"link failure handler, no manager", [&] { ConnectionFailureHandler c(noManager); },
         "The AManager instance can not be NULL"},
        {"crash handler, no manager", [&] { OvpnProcCrashHandler c(noManager); },
         "The AManager instance can not be NULL"},
    };
    // `EXPECT_EQ` lets the loop go on past a failing case, so every wrong message is reported in
    // one run. The streamed `c.name` identifies which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, constructionError(c.construct)) << c.name;
    }
}

}  // namespace
