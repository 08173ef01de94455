// Processes held by their descriptors: a child ended whatever it does with SIGTERM and collected
// once, its id given to another process afterwards without that process being reached, and the
// question whether a process has ended leaving its parent's status in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ChildLauncher.h"
#include "ProcessHandle.h"

using childprocess::Collected;
using childprocess::Ending;
using childprocess::launchChild;
using childprocess::ProcessHandle;

namespace {

// Starts `arguments` with its standard output on a pipe and waits until it has written `ready`
// (or ended), so that what it sets up before is in place.
ProcessHandle startAndAwait(const std::vector<std::string>& arguments, const std::string& ready) {
    int ends[2];
    EXPECT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    childprocess::Launch launch = launchChild(arguments.front(), arguments, ends[1]);
    ::close(ends[1]);
    EXPECT_EQ(0, launch.error);
    std::string output;
    char buffer[256];
    ssize_t length;
    while (
        output.find(ready) == std::string::npos &&
        ((length = ::read(ends[0], buffer, sizeof buffer)) > 0 || (length < 0 && errno == EINTR))) {
        output.append(buffer, length > 0 ? static_cast<size_t>(length) : 0);
    }
    ::close(ends[0]);
    return std::move(launch.process);
}

// A new child with the id `pid` (clone3 with set_tid, which needs CAP_SYS_ADMIN), running
// "sleep 60"; -1 when the system does not give that id.
pid_t startWithId(pid_t pid) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&pid);
    args.set_tid_size = 1;
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return static_cast<pid_t>(child);
}

struct EndCase {
    const char* name;
    std::vector<std::string> arguments;
    int graceMs;
    Ending ending;
    int code;    // how the collected child ended: CLD_EXITED, CLD_KILLED
    int status;  // its exit status or the signal that ended it
};

TEST(ProcessHandle, EndsAChildWhateverItDoesWithSigtermAndCollectsItOnce) {
    // An ignored SIGTERM stays ignored across exec: "sleep" then ignores it too.
    const std::vector<EndCase> cases = {
        {"ends on SIGTERM",
         {"/bin/sh", "-c", "echo ready; exec sleep 60"},
         5000,
         Ending::Terminated,
         CLD_KILLED,
         SIGTERM},
        {"ignores SIGTERM",
         {"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 60"},
         100,
         Ending::Killed,
         CLD_KILLED,
         SIGKILL},
        {"no grace",
         {"/bin/sh", "-c", "echo ready; exec sleep 60"},
         0,
         Ending::Killed,
         CLD_KILLED,
         SIGKILL},
        {"ended before",
         {"/bin/sh", "-c", "echo ready; exit 3"},
         5000,
         Ending::AlreadyEnded,
         CLD_EXITED,
         3},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessHandle child = startAndAwait(c.arguments, "ready");
        ASSERT_TRUE(child.valid());
        if (c.ending == Ending::AlreadyEnded) {
            ASSERT_TRUE(child.awaitEnd(-1));
        }
        EXPECT_EQ(c.ending, child.end(c.graceMs));
        EXPECT_TRUE(child.ended());
        siginfo_t end;
        ASSERT_EQ(Collected::Now, child.collect(end));
        EXPECT_EQ(child.id(), end.si_pid);
        EXPECT_EQ(c.code, end.si_code);
        EXPECT_EQ(c.status, end.si_status);
        // Collected: nothing reaches it any more, and it is not collected twice.
        EXPECT_EQ(Collected::Nothing, child.collect(end));
        EXPECT_FALSE(child.signal(SIGKILL));
        EXPECT_EQ(Ending::AlreadyEnded, child.end(0));
    }
}

TEST(ProcessHandle, TheIdOfACollectedChildGivenAgainIsNotReached) {
    const ProcessHandle first =
        startAndAwait({"/bin/sh", "-c", "echo ready; exec sleep 60"}, "ready");
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(Ending::Killed, first.end(0));
    siginfo_t end;
    ASSERT_EQ(Collected::Now, first.collect(end));

    const pid_t second = startWithId(first.id());
    if (second < 0) {
        GTEST_SKIP() << "the system does not give a chosen id: " << std::strerror(errno);
    }
    ASSERT_EQ(first.id(), second);
    EXPECT_FALSE(first.signal(SIGKILL));
    EXPECT_EQ(Ending::AlreadyEnded, first.end(0));
    EXPECT_EQ(Collected::Nothing, first.collect(end));
    int status = 0;
    EXPECT_EQ(0, ::waitpid(second, &status, WNOHANG)) << "the process with the id again ended";

    const ProcessHandle again = ProcessHandle::open(second);
    ASSERT_TRUE(again.valid());
    EXPECT_FALSE(again.ended());
    EXPECT_EQ(Ending::Killed, again.end(0));
    EXPECT_EQ(second, ::waitpid(second, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ProcessHandle, WhetherAnotherParentsChildEndedLeavesItsStatusToThatParent) {
    // The test is the parent; the handle is opened by id, as for a process that is not the
    // holder's child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(5);
    }
    ASSERT_GT(pid, 0);
    const ProcessHandle process = ProcessHandle::open(pid);
    ASSERT_TRUE(process.valid());
    EXPECT_TRUE(process.awaitEnd(-1));
    EXPECT_TRUE(process.ended());
    EXPECT_TRUE(process.ended()) << "asked twice";
    EXPECT_EQ(Ending::AlreadyEnded, process.end(5000));
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0)) << "the status was taken from its parent";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
}

TEST(ProcessHandle, IdsOfNoProcessGiveNoHandle) {
    const pid_t collected = ::fork();
    if (collected == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(collected, ::waitpid(collected, nullptr, 0));
    for (const int64_t pid : {int64_t(0), int64_t(-1), int64_t(INT_MAX) + 1, int64_t(collected)}) {
        SCOPED_TRACE(pid);
        const ProcessHandle none = ProcessHandle::open(pid);
        EXPECT_FALSE(none.valid());
        EXPECT_TRUE(none.ended());
        EXPECT_FALSE(none.signal(0));
    }
}

}  // namespace
