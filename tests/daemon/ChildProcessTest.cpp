// The exit status the process helper reports, which the daemon's tests rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Eventually.h"
#include "Shell.h"

using namespace testsupport;

namespace {

struct Ending {
    const char* name;
    std::vector<std::string> argv;
    std::optional<int> status;
};

class ChildProcessEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ChildProcessEnding, ReportsHowItEnded) {
    TempDir dir;
    ChildProcess child;
    EXPECT_EQ(std::nullopt, child.exitStatus()) << "none started";
    child.start(GetParam().argv, dir.file("output"));
    ASSERT_TRUE(eventually([&] { return !child.running(); }));
    EXPECT_EQ(GetParam().status, child.exitStatus());
}

INSTANTIATE_TEST_SUITE_P(Table, ChildProcessEnding,
                         ::testing::Values(Ending{"zero", {"/bin/sh", "-c", "exit 0"}, 0},
                                           Ending{"three", {"/bin/sh", "-c", "exit 3"}, 3},
                                           Ending{"signal", {"/bin/sh", "-c", "kill -9 $$"}, -1},
                                           Ending{"notStarted", {"/nonexistent/program"}, 127}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcess, StatusIsEmptyWhileRunningAndSetByStop) {
    TempDir dir;
    ChildProcess child;
    child.start({"/bin/sh", "-c", "exit 5"}, dir.file("first"));
    ASSERT_TRUE(eventually([&] { return !child.running(); }));
    child.start({"/bin/sh", "-c", "trap 'exit 7' TERM; echo trapped; while :; do sleep 0.05; done"},
                dir.file("second"));
    EXPECT_EQ(std::nullopt, child.exitStatus()) << "the earlier process's status is dropped";
    ASSERT_TRUE(eventually([&] { return child.running(); }));
    ASSERT_TRUE(eventually([&] { return child.output().find("trapped") != std::string::npos; }))
        << "the trap is set";
    child.stop();
    EXPECT_EQ(std::optional<int>(7), child.exitStatus());
}

}  // namespace
