/*
 * Checks that VpnManagerBuilder wires a VpnManager with the expected concrete components and
 * command set, and that the default manager factory starts no threads. InspectedBuilder runs the
 * base construction first, then copies each component out through the builder's accessors; it also
 * records the bound requested for the output-line array and the array it got back. The first test
 * inspects those copies while the manager is alive inside a scope, then checks reference counts
 * after the manager is destroyed. The second test compares threadCount before and after
 * CreateDefault and ReleaseDefault.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>

#include "ProcessThreads.h"
#include "api/AManager.h"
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
#include "management/openvpn-mgmt/OvpnProcessManager.h"
#include "management/queues/CConcurrentQueue.h"

using namespace ostrel::api;
using namespace ostrel::management;
using testsupport::threadCount;

namespace {

// The real builder; keeps what it built for the test to look at.
class InspectedBuilder : public VpnManagerBuilder {
public:
    // The base construction must run first so the accessors return filled-in components; the
    // copies keep them alive after the manager is gone.
    void ConstructObject(VpnManager* manager) override {
        VpnManagerBuilder::ConstructObject(manager);
        channel = notificationChannelOf(manager);
        queue = commandsQueueOf(manager);
        pool = commandsPoolOf(manager);
        receiver = commandReceiverOf(manager);
        process = processManagerOf(manager);
    }

    // Saves the requested bound and the returned array so the test can compare the request (100)
    // with the array's final size (2048).
    boost::shared_ptr<AConcurrentArray> newOutputLineArray(size_t bound) override {
        requestedBound = bound;
        array = VpnManagerBuilder::newOutputLineArray(bound);
        return array;
    }

    boost::shared_ptr<ANotificationChannel> channel;
    boost::shared_ptr<AConcurrentQueue> queue;
    boost::shared_ptr<ACommandsPool> pool;
    boost::shared_ptr<ACommandReceiver> receiver;
    boost::shared_ptr<AProcessManager> process;
    boost::shared_ptr<AConcurrentArray> array;
    size_t requestedBound = 0;
};

// True when the object's dynamic type is Concrete or derives from it; a null pointer gives false,
// so a missing component fails the check.
template <class Concrete, class Interface>
bool is(Interface* object) {
    return dynamic_cast<Concrete*>(object) != nullptr;
}

TEST(BuilderTest, FillsEveryComponentAndRegistersTheSevenCommands) {
    auto builder = boost::make_shared<InspectedBuilder>();
    {
        // The inner scope destroys the manager before the use_count checks below.
        VpnManager manager(builder);
        EXPECT_TRUE(is<CNotificationChannel>(builder->channel.get()));
        EXPECT_TRUE(is<CConcurrentQueue>(builder->queue.get()));
        EXPECT_TRUE(is<CCommandsPool>(builder->pool.get()));
        EXPECT_TRUE(is<CConsoleCommandReceiver>(builder->receiver.get()));
        EXPECT_EQ(manager.getCommandReceiver(), builder->receiver.get());
        EXPECT_TRUE(is<OvpnProcessManager>(builder->process.get()));

        EXPECT_EQ(builder->queue->getMaxSize(), 100u);
        EXPECT_EQ(builder->requestedBound, 100u);
        ASSERT_TRUE(builder->array);
        EXPECT_EQ(builder->array->getMaxSize(), 2048u) << "the parser raises the bound";

        ACommandsPool& pool = *builder->pool;
        EXPECT_TRUE(is<commands::StartOpenVPNClient>(pool.get(StartOpenVPNClient)));
        EXPECT_TRUE(is<commands::StopOpenVPNClient>(pool.get(StopOpenVPNClient)));
        EXPECT_TRUE(is<commands::ConnectToMgmt>(pool.get(ConnectToMgmt)));
        EXPECT_TRUE(is<commands::DisconnectFromMgmt>(pool.get(DisconnectFromMgmt)));
        EXPECT_TRUE(is<commands::OvpnProcCrashHandler>(pool.get(OvpnProcCrashHandler)));
        EXPECT_TRUE(is<commands::ConnectionFailureHandler>(pool.get(ConnectionFailureHandler)));
        EXPECT_TRUE(is<commands::ReAuthorizeToMgmt>(pool.get(ReAuthorizeToMgmt)));
        // The test expects no command stored under action values 6 and 7.
        EXPECT_EQ(pool.get(static_cast<CommandAction>(6)), nullptr);
        EXPECT_EQ(pool.get(static_cast<CommandAction>(7)), nullptr);
    }
    // Only the test holds these now: the manager kept no cycle alive.
    EXPECT_EQ(builder->pool.use_count(), 1);
    // A count of 1 means the builder's field is the only remaining owner.
    EXPECT_EQ(builder->process.use_count(), 1);
    EXPECT_EQ(builder->receiver.use_count(), 1);
}

TEST(BuilderTest, CreatingAndReleasingAManagerStartsNoThread) {
    const int before = threadCount();
    // The thread count is taken before creation and again after release, so any thread started
    // here shows up as a difference.
    AManager* manager = AManager::CreateDefault();
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(before, threadCount());
    // A freshly created default manager is expected to report id 0.
    EXPECT_EQ(0, manager->id());
    EXPECT_NE(nullptr, manager->subscribeOnTrafficStats([](int, int) {}));
    EXPECT_NE(nullptr, manager->subscribeOnStateChanges([](ENotificationTypes, const char*) {}));
    AManager::ReleaseDefault(manager);
    // Releasing a null manager is expected to return without crashing.
    AManager::ReleaseDefault(nullptr);
    EXPECT_EQ(before, threadCount());
}

}  // namespace
