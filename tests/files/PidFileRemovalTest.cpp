// The daemon's removal of "ovpn.pid" once its process has ended: the file beside the running
// executable (this test's, here), whatever it names.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Shell.h"
#include "base/Utilities.h"
#include "processes/ProcessManager.h"

using namespace testsupport;

namespace {

// What the pid file names: a process that has ended and been reaped, one that has ended but not
// been reaped, this live test process, or no process built by the test.
enum class Named { EndedAndCollected, EndedNotCollected, Live, Nothing };

struct PidFileCase {
    const char* name;
    Named named;
    // Read only for Named::Nothing; the other cases write a pid in its place.
    const char* content;  // for Named::Nothing
    bool removed;
};

// One process runs every case in turn: they all use the one "ovpn.pid" beside this executable.
void checkRemoval(const PidFileCase& c) {
    SCOPED_TRACE(c.name);
    // getWorkDirName gives the directory beside the running executable, where removeOvpnPidIfEnded
    // looks.
    const std::string path = getWorkDirName() + "/ovpn.pid";
    pid_t child = -1;
    std::string content = c.content;
    switch (c.named) {
        case Named::EndedAndCollected:
        case Named::EndedNotCollected:
            child = ::fork();
            if (child == 0) {
                ::_exit(0);
            }
            ASSERT_GT(child, 0);
            if (c.named == Named::EndedAndCollected) {
                ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
            } else {
                // WNOWAIT waits for the exit but leaves the child unreaped, so its pid stays
                // taken. The file must still be removed.
                siginfo_t end{};
                ASSERT_EQ(0, ::waitid(P_PID, child, &end, WEXITED | WNOWAIT));
            }
            content = std::to_string(child);
            break;
        case Named::Live:
            // This process's own pid is always live while the test runs.
            content = std::to_string(::getpid());
            break;
        case Named::Nothing:
            break;
    }
    writeFile(path, content, 0600);
    ProcessManager::removeOvpnPidIfEnded();
    // The file counts as removed exactly when access can no longer find it.
    EXPECT_EQ(c.removed, ::access(path.c_str(), F_OK) != 0);
    if (!c.removed) {
        EXPECT_EQ(content, readFile(path));
    }
    // Reaps the child that waitid left unreaped.
    if (c.named == Named::EndedNotCollected) {
        ::waitpid(child, nullptr, 0);
    }
    ::unlink(path.c_str());
    ProcessManager::removeOvpnPidIfEnded();  // nothing there: nothing happens
    EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

TEST(PidFileRemoval, OnlyWhenItsProcessHasEnded) {
    // An empty file, text that is not a number and "0" are all kept; only a pid whose process has
    // ended causes removal.
    const PidFileCase cases[] = {{"EndedAndCollected", Named::EndedAndCollected, "", true},
                                 {"EndedNotCollected", Named::EndedNotCollected, "", true},
                                 {"LiveProcess", Named::Live, "", false},
                                 {"Empty", Named::Nothing, "", false},
                                 {"NotANumber", Named::Nothing, "abc", false},
                                 {"Zero", Named::Nothing, "0", false}};
    for (const PidFileCase& c : cases) {
        checkRemoval(c);
    }
}

}  // namespace
