// What the daemon does at start with the pid files an earlier run left: real files, real
// processes, the laid-out daemon on a port already taken so that it ends right after them
// (status 1: it cannot listen).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "Daemon.h"
#include "Eventually.h"
#include "Shell.h"
#include "base/Utilities.h"
#include "processes/ProcessManager.h"

using namespace testsupport;

namespace {

enum class Leftover { None, Dead, OursEndsOnTerm, OursIgnoresTerm, NotOurs };

struct PidFileCase {
    const char* name;
    const char* file;     // "ovpn.pid" or "sd.pid"; nullptr: no pid file at all
    std::string content;  // "{PID}" stands for the leftover's process id
    Leftover leftover;
    bool fileStays;
    bool leftoverEnds;
    double minSeconds;  // the daemon's clean-up took at least this long: it waited out the grace
                        // a process that ignores SIGTERM has (a busy machine only makes it longer;
                        // how long it may take is not a test's). That it waited for a process
                        // that ends on SIGTERM shows in the process having ended once it exits.
};

class PidFiles : public ::testing::TestWithParam<PidFileCase> {};

TEST_P(PidFiles, AreHandledAtStart) {
    const PidFileCase& c = GetParam();
    DaemonDir dir;
    TempDir out;
    ChildProcess leftover;
    pid_t pid = 0;
    // The work directory in a leftover's command line marks it as started by this daemon.
    const std::string marker = dir.file("veskbinary");
    switch (c.leftover) {
        case Leftover::None:
            break;
        case Leftover::Dead: {
            pid = ::fork();
            if (pid == 0) {
                ::_exit(0);
            }
            ::waitpid(pid, nullptr, 0);
            break;
        }
        case Leftover::OursEndsOnTerm:
            leftover.start({"/bin/sh", "-c", "echo ready; while :; do sleep 0.1; done", marker},
                           out.file("leftover"));
            break;
        case Leftover::OursIgnoresTerm:
            leftover.start(
                {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.1; done", marker},
                out.file("leftover"));
            break;
        case Leftover::NotOurs:
            leftover.start({"/bin/sh", "-c", "echo ready; exec /bin/sleep 60"},
                           out.file("leftover"));
            break;
    }
    if (leftover.pid() > 0) {
        pid = leftover.pid();
        // The shell has set its trap (and runs its program) before the daemon looks.
        EXPECT_TRUE(eventually([&] {
            return leftover.output().find("ready") != std::string::npos;
        })) << leftover.output();
    }
    std::string content = c.content;
    const auto at = content.find("{PID}");
    if (at != std::string::npos) {
        content.replace(at, 5, std::to_string(pid));
    }
    if (c.file != nullptr) {
        writeFile(dir.file(c.file), content);
    }

    const ScratchVar scratch;
    BusyLoopbackPort taken;
    const auto begin = std::chrono::steady_clock::now();
    std::string output;
    EXPECT_EQ(1, run(daemonCommand(dir, scratch, {std::to_string(taken.port())}), &output));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    EXPECT_EQ("quillon: cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                  ": Address already in use; exiting\n",
              output);
    if (c.file != nullptr) {
        EXPECT_EQ(c.fileStays, ::access(dir.file(c.file).c_str(), F_OK) == 0);
    }
    if (leftover.pid() > 0) {
        EXPECT_EQ(c.leftoverEnds, !leftover.running());
    }
    EXPECT_GE(seconds, c.minSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PidFiles,
    ::testing::Values(
        PidFileCase{"None", nullptr, "", Leftover::None, false, false, 0},
        PidFileCase{"Empty", "ovpn.pid", "", Leftover::None, true, false, 0},
        PidFileCase{"Zero", "ovpn.pid", "0", Leftover::None, false, false, 0},
        PidFileCase{"MinusOne", "ovpn.pid", "-1", Leftover::None, false, false, 0},
        PidFileCase{"OutOfRange", "sd.pid", "99999999999", Leftover::None, false, false, 0},
        PidFileCase{"Text", "ovpn.pid", "abc", Leftover::None, false, false, 0},
        PidFileCase{"DeadPid", "sd.pid", "{PID}", Leftover::Dead, false, false, 0},
        PidFileCase{"EndsOnTerm", "ovpn.pid", "  {PID} more\n7\n", Leftover::OursEndsOnTerm, false,
                    true, 0},
        PidFileCase{"IgnoresTermKilledAfterFiveSeconds", "ovpn.pid", "{PID}",
                    Leftover::OursIgnoresTerm, false, true, 4.8},
        PidFileCase{"LiveButNotOurs", "ovpn.pid", "{PID}", Leftover::NotOurs, false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PidFileSave, HoldsExactlyTheLatestPid) {
    // The writer puts the file beside the running executable: here the test binary.
    const std::string path = getWorkDirName() + "/ovpn.pid";
    ProcessManager::saveOvpnPid(812);
    EXPECT_EQ("812", readFile(path));
    ProcessManager::saveOvpnPid(77);
    EXPECT_EQ("77", readFile(path));
    ::unlink(path.c_str());
}

}  // namespace
