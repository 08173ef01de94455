/*
 * Checks the message each construction raises when a dependency is missing, through
 * testsupport::constructionError, which the expected texts show gives the exception's message or
 * "(no exception)". The default constructors of the manager, the builder and the pool need
 * nothing. A VpnManager given a FakeBuilder checks the builder, then the channel, the queue and
 * the pool, and names the first one missing.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <stdexcept>
#include <string>

#include "Construction.h"
#include "FakeEngine.h"
#include "management/VpnManager.h"
#include "management/VpnManagerBuilder.h"
#include "management/commands/CCommandsPool.h"

using fakes::FakeBuilder;
using ostrel::management::VpnManager;

namespace {

using testsupport::constructionError;

// Each true argument sets the matching with-flag, so the fake builder supplies that dependency;
// false leaves it out.
boost::shared_ptr<FakeBuilder> leavingOut(bool channel, bool queue, bool pool) {
    auto builder = boost::make_shared<FakeBuilder>();
    builder->withChannel = channel;
    builder->withQueue = queue;
    builder->withPool = pool;
    return builder;
}

TEST(ConstructorsTest, NullDependenciesAreNamedInOrder) {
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
        {"manager, complete builder", [] { VpnManager m(leavingOut(true, true, true)); },
         "(no exception)"},
    };
    // The case name goes into the failure message, so a failing row is named.
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, constructionError(c.construct)) << c.name;
    }
}

}  // namespace
