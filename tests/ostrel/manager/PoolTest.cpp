/*
 * Checks that CCommandsPool looks up one shared command per CommandAction: nothing before
 * registration, the registered object after it, a replacement that releases the earlier object,
 * and nothing after reset. Numbered lets each lookup show which instance answered, since execute
 * hands back the address of its own number.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "management/commands/CCommandsPool.h"

using namespace ostrel::api;
using ostrel::management::CCommandsPool;

namespace {

struct Numbered : ACommand {
    explicit Numbered(int n) : n(n) {}
    void* execute(void*) override { return &n; }
    int n;
};

TEST(CommandsPoolTest, FindsWhatIsRegisteredAndReplacesByNumber) {
    CCommandsPool pool;
    for (int number : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
        EXPECT_EQ(nullptr, pool.get(static_cast<CommandAction>(number))) << number;
    }
    auto first = boost::make_shared<Numbered>(1);
    // Observes the first command without owning it, so the test can see when the pool lets go of
    // it.
    boost::weak_ptr<Numbered> firstHeld = first;
    pool.registerCommand(first, StopOpenVPNClient);
    pool.registerCommand(boost::make_shared<Numbered>(2), ConnectToMgmt);
    // From here the pool holds the only reference, so the lookups below show that it keeps the
    // command alive.
    first.reset();
    ASSERT_NE(nullptr, pool.get(StopOpenVPNClient));
    EXPECT_EQ(1, *static_cast<int*>(pool.get(StopOpenVPNClient)->execute(nullptr)));
    EXPECT_EQ(2, *static_cast<int*>(pool.get(ConnectToMgmt)->execute(nullptr)));

    // A second registration under the same number replaces and releases the first.
    pool.registerCommand(boost::make_shared<Numbered>(11), StopOpenVPNClient);
    EXPECT_TRUE(firstHeld.expired());
    EXPECT_EQ(11, *static_cast<int*>(pool.get(StopOpenVPNClient)->execute(nullptr)));

    pool.reset();
    EXPECT_EQ(nullptr, pool.get(StopOpenVPNClient));
    EXPECT_EQ(nullptr, pool.get(ConnectToMgmt));
}

}  // namespace
