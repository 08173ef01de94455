/*
 * Checks that AManager::CreateDefault and ReleaseDefault neither start nor leave a thread,
 * counting the process's threads in /proc/self/task before creation, after it and after release.
 * The new manager has id 0, both subscriptions return a handle, and releasing null is accepted.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "api/AManager.h"

using namespace ostrel::api;

namespace {

// Each entry of /proc/self/task that does not start with a dot is one thread, so the dot entries
// are left out of the count.
int threadCount() {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(tasks);
    return count;
}

TEST(BuilderTest, CreatingAndReleasingAManagerStartsNoThread) {
    const int before = threadCount();
    AManager* manager = AManager::CreateDefault();
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(before, threadCount());
    EXPECT_EQ(0, manager->id());
    EXPECT_NE(nullptr, manager->subscribeOnTrafficStats([](int, int) {}));
    EXPECT_NE(nullptr, manager->subscribeOnStateChanges([](ENotificationTypes, const char*) {}));
    AManager::ReleaseDefault(manager);
    AManager::ReleaseDefault(nullptr);
    EXPECT_EQ(before, threadCount());
}

}  // namespace
