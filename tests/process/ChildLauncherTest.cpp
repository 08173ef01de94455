// The child launcher: what the child gets of its parent (arguments, environment, the three
// standard descriptors, an empty signal mask) and nothing more, and launches that fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "ChildLauncher.h"
#include "Shell.h"

using childprocess::Launch;
using childprocess::launchChild;

namespace {

// What a child wrote to its standard output, and how it ended.
struct Ran {
    Launch launch;
    std::string output;
    int status = -1;
};

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(length));
    }
}

// Launches `program` with its standard output on a pipe, reads the pipe to its end and
// collects the child.
Ran runToEnd(const std::string& program, const std::vector<std::string>& arguments) {
    Ran ran;
    int ends[2];
    EXPECT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    ran.launch = launchChild(program, arguments, ends[1]);
    ::close(ends[1]);
    ran.output = readAll(ends[0]);
    ::close(ends[0]);
    if (ran.launch.process.valid()) {
        int status = 0;
        EXPECT_EQ(ran.launch.process.id(), ::waitpid(ran.launch.process.id(), &status, 0));
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return ran;
}

// A shell script run as the child, its lines printed to the pipe.
Ran runScript(const std::string& script) { return runToEnd("/bin/sh", {"sh", "-c", script}); }

TEST(ChildLauncher, PassesTheArgumentVectorAsItIs) {
    // The kernel's record of the child's arguments, the name it was given first (not the
    // program's path), blanks, an empty argument and quotes kept.
    const std::string script = "tr '\\0' '\\n' < /proc/$$/cmdline";
    const Ran ran = runToEnd("/bin/sh", {"not-sh", "-c", script, "a b", "", "\"quoted\""});
    ASSERT_EQ(0, ran.launch.error);
    EXPECT_EQ(0, ran.status);
    EXPECT_EQ("not-sh\n-c\n" + script + "\na b\n\n\"quoted\"\n", ran.output);
}

TEST(ChildLauncher, PassesTheCallersEnvironment) {
    ASSERT_EQ(0, ::setenv("QUILLON_LAUNCH_PROBE", "a value with blanks", 1));
    const Ran ran = runScript("printf '%s\\n' \"$QUILLON_LAUNCH_PROBE\"");
    ::unsetenv("QUILLON_LAUNCH_PROBE");
    ASSERT_EQ(0, ran.launch.error);
    EXPECT_EQ("a value with blanks\n", ran.output);
}

// Descriptors the parent opened without close-on-exec stay with the parent; standard input and
// error are inherited, and standard output is the pipe.
TEST(ChildLauncher, ChildHoldsOnlyTheStandardDescriptors) {
    const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(inherited, 0);
    const int high = ::dup2(inherited, 200);  // dup2: no close-on-exec either
    ASSERT_EQ(200, high);
    ASSERT_EQ(0, ::fcntl(inherited, F_GETFD) & FD_CLOEXEC) << "the probe is inheritable";
    int ends[2];
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    struct stat pipeInfo {};
    ASSERT_EQ(0, ::fstat(ends[1], &pipeInfo));

    std::string script;
    for (const int fd : {0, 1, 2, inherited, high}) {
        script += "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo " +
                  std::to_string(fd) + " open; else echo " + std::to_string(fd) + " closed; fi; ";
    }
    script += "readlink /proc/$$/fd/1";
    const Launch launch = launchChild("/bin/sh", {"sh", "-c", script}, ends[1]);
    ::close(ends[1]);
    const std::string output = readAll(ends[0]);
    ::close(ends[0]);
    ::close(inherited);
    ::close(high);
    ASSERT_EQ(0, launch.error);
    int status = 0;
    EXPECT_EQ(launch.process.id(), ::waitpid(launch.process.id(), &status, 0));
    const std::string fd = std::to_string(inherited);
    EXPECT_EQ("0 open\n1 open\n2 open\n" + fd + " closed\n200 closed\npipe:[" +
                  std::to_string(pipeInfo.st_ino) + "]\n",
              output);
}

TEST(ChildLauncher, WithoutAnOutputTheChildWritesToTheParentsOwn) {
    int ends[2];
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(STDOUT_FILENO, ::dup2(ends[1], STDOUT_FILENO));
    const Launch launch = launchChild("/bin/sh", {"sh", "-c", "echo on the output of the parent"});
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(ends[1]);
    const std::string output = readAll(ends[0]);
    ::close(ends[0]);
    ASSERT_EQ(0, launch.error);
    EXPECT_EQ(launch.process.id(), ::waitpid(launch.process.id(), nullptr, 0));
    EXPECT_EQ("on the output of the parent\n", output);
}

// A thread that blocks its termination signals (as the daemon's do) starts a child that does not.
TEST(ChildLauncher, ChildStartsWithAnEmptySignalMask) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &blocked, &previous));
    // grep reads its own status: no shell between that might clear the mask itself.
    const Ran ran = runToEnd("/bin/grep", {"grep", "SigBlk", "/proc/self/status"});
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_EQ(0, ran.launch.error);
    EXPECT_EQ("SigBlk:\t0000000000000000\n", ran.output);
}

TEST(ChildLauncher, FailedLaunchesReportTheirErrorAndLeaveNoChild) {
    testsupport::TempDir dir("launcher");
    testsupport::writeFile(dir.file("not executable"), "#!/bin/sh\necho ran\n", 0644);
    struct Row {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        int standardOutput;
        int error;
        bool preparing;
    };
    const std::vector<Row> rows = {
        {"a missing program", dir.file("missing"), {"missing"}, -1, ENOENT, false},
        {"a program without the execute bit", dir.file("not executable"), {"x"}, -1, EACCES, false},
        {"a directory", dir.path(), {"dir"}, -1, EACCES, false},
        {"a bare name is not looked up in PATH", "sh", {"sh", "-c", "true"}, -1, ENOENT, false},
        {"no argument vector", "/bin/true", {}, -1, EINVAL, true},
        {"no descriptor for the output", "/bin/true", {"true"}, -7, EBADF, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Launch launch = launchChild(row.program, row.arguments, row.standardOutput);
        EXPECT_EQ(row.error, launch.error);
        EXPECT_EQ(row.preparing, launch.preparing);
        EXPECT_FALSE(launch.process.valid());
        errno = 0;
        EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG)) << "no child to collect";
        EXPECT_EQ(ECHILD, errno);
    }
}

}  // namespace
