// The OpenVPN process manager against stand-in programs: launch, output, end, stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Construction.h"
#include "EngineLogRecorder.h"
#include "EventRecordingChannel.h"
#include "OutputCollector.h"
#include "StandInProgram.h"
#include "management/openvpn-mgmt/OvpnLogsProcessor.h"
#include "management/openvpn-mgmt/OvpnProcessManager.h"
#include "management/queues/CConcurrentArray.h"

using namespace ostrel::api;
using ostrel::management::CConcurrentArray;
using ostrel::management::OvpnLogsProcessor;
using ostrel::management::OvpnProcessManager;
using testsupport::EngineLogRecorder;
using testsupport::EventRecordingChannel;
using testsupport::OutputCollector;
using testsupport::StandInProgram;

namespace {

// Each test gets a fresh temporary directory, one recording channel shared by the log parser and
// the manager, and an output collector that SetUp subscribes before any start, so no line of the
// first run can be missed.
class OvpnProcessManagerTest : public ::testing::Test {
protected:
    // Declared so that the manager, whose threads log and deliver, goes first.
    EngineLogRecorder log;
    // Every script a test launches is written into this directory.
    testsupport::TempDir dir{"ovpnproc"};
    // The parser and the manager share this channel, so events from parsing (DnsServersPushed) and
    // from the process's lifecycle (OvpnProcessStarted, OvpnProcessExited) land in one record that
    // the tests read in order.
    boost::shared_ptr<EventRecordingChannel> channel = boost::make_shared<EventRecordingChannel>();
    // The manager passes each output line to this parser;
    // EachRunDeliversItsOwnOutputOnceToTheParser checks that through the DNS events the parser
    // raises.
    boost::shared_ptr<OvpnLogsProcessor> parser =
        boost::make_shared<OvpnLogsProcessor>(channel, boost::make_shared<CConcurrentArray>(100));
    OutputCollector output;
    // Held through a unique_ptr so that finish() can destroy the manager partway through a test,
    // before the assertions on what it recorded.
    std::unique_ptr<OvpnProcessManager> manager{new OvpnProcessManager(channel, parser)};

    void SetUp() override {
        // Bound to a named variable first because the subscription takes a reference to a
        // callback.
        LogStreamingCallback callback = output.callback();
        manager->subscribeOnLogStreaming(callback);
    }

    // Writes a stand-in with `body` and launches it with `arguments` after the quoted path.
    std::string launch(const std::string& body, const std::string& arguments = "",
                       const std::string& name = "open vpn") {
        StandInProgram program(dir, body, name);
        // The path goes inside double quotes so that the manager's splitting keeps a path with
        // blanks (the default name "open vpn") as one program word; `arguments` is appended as it
        // is, so it must bring its own leading blank.
        manager->start("\"" + program.path() + "\"" + arguments);
        return program.path();
    }

    // The event details hold the pid as text, so the expected event lists are built from this
    // string.
    std::string pidText() { return std::to_string(manager->id()); }

    // Joins the manager's threads, so that nothing more can be raised or delivered.
    void finish() { manager.reset(); }
};

// Each delivered line gets "\r\n" appended: a line that already ended in "\r\n" keeps its "\r"
// ("crlf\r\r\n"), the empty line produces no delivery, and the last line, printed without a line
// end, still arrives; five prints therefore give four lines.
TEST_F(OvpnProcessManagerTest, DeliversEachLineWithCrLfInOrder) {
    launch(StandInProgram::printLine("abc") + StandInProgram::printLine("two  blanks  inside") +
           StandInProgram::printLine("crlf", "\r\n") + StandInProgram::printLine("") +
           StandInProgram::printLine("last without line end", "") + "exit 0");
    // Taken right after the start, so that the expected events can name this run's pid.
    const std::string pid = pidText();
    // The exit event and the lines come by different paths, so the test waits for both before it
    // compares anything.
    ASSERT_TRUE(channel->waitFor(OvpnProcessExited));
    ASSERT_TRUE(output.waitForCount(4));
    // The manager is destroyed before the event list is compared, so no late event can be added
    // after the check.
    finish();

    EXPECT_EQ(output.lines(),
              (std::vector<std::string>{"abc\r\n", "two  blanks  inside\r\n", "crlf\r\r\n",
                                        "last without line end\r\n"}));
    EXPECT_EQ(channel->events(), (std::vector<EventRecordingChannel::Event>{
                                     {OvpnProcessStarted, pid}, {OvpnProcessExited, pid}}));
}

TEST_F(OvpnProcessManagerTest, DeliversEverythingPrintedJustBeforeTheEnd) {
    // Prints 3000 numbered lines and then a last line just before a nonzero exit, to check that a
    // burst printed at the very end is drained in full.
    launch(
        "i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done\n"
        "echo 'Exiting due to fatal error'; exit 1");
    ASSERT_TRUE(channel->waitFor(OvpnProcessExited));
    // The exit event alone does not prove that the reader is done; the "End receiving" debug line
    // marks the moment after which no more lines come.
    ASSERT_TRUE(log.waitFor(EngineLogRecorder::Debug, "End receiving the OpenVPN logs"));

    const std::vector<std::string> lines = output.lines();
    // 3000 numbered lines plus the fatal line make 3001.
    ASSERT_EQ(lines.size(), 3001u);
    for (size_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(lines[i], "line " + std::to_string(i) + "\r\n");
    }
    EXPECT_EQ(lines.back(), "Exiting due to fatal error\r\n");
}

// A line up to 1 MiB is delivered; a longer one (40 MB of carriage returns without a line end)
// is dropped with a log line instead of being held, and the lines after it still arrive.
TEST_F(OvpnProcessManagerTest, AnOutputLinePastOneMebibyteIsDroppedAndTheRestArrives) {
    // 1 << 20 is 1048576 bytes, the same number as in the expected error message.
    const size_t cap = size_t(1) << 20;
    // The script prints "before", then exactly `cap` 'x' bytes ended by echo's newline (a line
    // exactly at the cap), then 40 MB of '\r' with no newline; the empty printLine after them
    // supplies the line end that closes the long line, and "after" follows.
    launch(StandInProgram::printLine("before") + "head -c " + std::to_string(cap) +
           " /dev/zero | tr '\\0' x; echo\n" + "head -c 41943040 /dev/zero | tr '\\0' '\\r'\n" +
           StandInProgram::printLine("") + StandInProgram::printLine("after") + "exit 0");
    // The longer timeout allows for pushing 40 MB through tr and the pipe.
    ASSERT_TRUE(channel->waitFor(OvpnProcessExited, 1, std::chrono::seconds(120)));
    ASSERT_TRUE(log.waitFor(EngineLogRecorder::Debug, "End receiving the OpenVPN logs",
                            std::chrono::seconds(120)));
    const std::vector<std::string> lines = output.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "before\r\n");
    // EXPECT_TRUE with == keeps a failure from printing a megabyte of text.
    EXPECT_TRUE(lines[1] == std::string(cap, 'x') + "\r\n") << "a line at the cap arrives whole";
    EXPECT_EQ(lines[2], "after\r\n");
    // The long line is reported exactly once.
    EXPECT_EQ(log.count(EngineLogRecorder::Error,
                        "An OpenVPN output line longer than 1048576 bytes was dropped"),
              1u);
}

TEST_F(OvpnProcessManagerTest, ProgramThatEndsAtOnceIsReportedOnceAndDoesNotHangStart) {
    // Three ways of ending at once: a normal exit, a nonzero exit, and the shell killing itself
    // with SIGKILL. All of them run on one manager.
    for (const char* body : {"exit 0", "exit 3", "kill -9 $$"}) {
        SCOPED_TRACE(body);
        // Cleared each round, so the event list holds only this run's start and exit.
        channel->clear();
        launch(body);
        const std::string pid = pidText();
        ASSERT_TRUE(channel->waitFor(OvpnProcessExited));
        EXPECT_FALSE(manager->running());
        // The watchdog collected the end, so wait() has nothing left to collect.
        manager->wait();
        EXPECT_EQ(log.count(EngineLogRecorder::Error, "The OpenVPN process with PID = " + pid +
                                                          " has exited with code 127 after the "
                                                          "error was thrown"),
                  1u);
        // A stop after the process has already ended adds no second exit event.
        manager->stop();
        EXPECT_EQ(channel->events(), (std::vector<EventRecordingChannel::Event>{
                                         {OvpnProcessStarted, pid}, {OvpnProcessExited, pid}}));
    }
    finish();
    // The channel was cleared at the start of the last round, so a count of one shows that
    // destroying the manager raised no exit of its own.
    EXPECT_EQ(channel->count(OvpnProcessExited), 1u);
}

TEST_F(OvpnProcessManagerTest, StopKillsAProgramThatIgnoresSignalsAndCollectsIt) {
    // Signals ignored with trap '' stay ignored across exec, so sleep also ignores TERM, and stop
    // has to escalate to a kill.
    launch("trap '' TERM INT HUP\necho ready\nexec sleep 1000");
    // Waiting for "ready" ensures the trap is in place before the stop arrives.
    ASSERT_TRUE(output.waitForLine("ready\r\n"));
    const int pid = manager->id();
    ASSERT_TRUE(manager->running());

    // Going by the expected log line, stop waits 5000 ms after SIGTERM before it kills, so this
    // call takes about five seconds.
    manager->stop();
    EXPECT_FALSE(manager->running());
    EXPECT_TRUE(testsupport::processIsGone(pid));
    manager->wait();  // returns at once: stop collected it
    EXPECT_EQ(log.count(EngineLogRecorder::Info,
                        "The OpenVPN client process did not end within 5000 ms of SIGTERM: killed"),
              1u);
    // A second stop on a stopped manager logs "Stopping" again, for a count of two, and raises no
    // error.
    manager->stop();
    EXPECT_TRUE(log.waitFor(EngineLogRecorder::Debug, "End receiving the OpenVPN logs"));
    EXPECT_EQ(log.count(EngineLogRecorder::Info, "Stopping the OpenVPN client process."), 2u);
    finish();

    for (const EngineLogRecorder::Line& line : log.lines()) {
        EXPECT_NE(line.level, EngineLogRecorder::Error) << line.message;
    }
    // A process ended by stop raises no OvpnProcessExited; only a process that ends by itself
    // does.
    EXPECT_EQ(channel->count(OvpnProcessExited), 0u);
}

// OpenVPN puts back what it changed when it is asked to end: stop asks with SIGTERM and lets the
// program finish its own way (its last words arrive), without killing it.
TEST_F(OvpnProcessManagerTest, StopAsksFirstAndLetsTheProgramFinish) {
    launch(
        "trap 'echo putting back; echo put back; exit 0' TERM\necho ready\n"
        "while :; do sleep 0.05; done");
    ASSERT_TRUE(output.waitForLine("ready\r\n"));
    const int pid = manager->id();

    manager->stop();
    // The process is gone as soon as stop returns; its last lines may still be on their way, hence
    // the wait for them.
    EXPECT_TRUE(testsupport::processIsGone(pid));
    EXPECT_TRUE(output.waitForLine("put back\r\n"));
    EXPECT_EQ(log.count(EngineLogRecorder::Info,
                        "The OpenVPN client process did not end within 5000 ms of SIGTERM: killed"),
              0u);
    finish();
    EXPECT_EQ(channel->count(OvpnProcessExited), 0u);
}

// With nothing started, id() is -1, stop still logs its line, wait() returns, and exitCode()
// reports 127.
TEST_F(OvpnProcessManagerTest, NothingStartedNothingToStopOrWaitFor) {
    EXPECT_EQ(manager->id(), -1);
    EXPECT_FALSE(manager->running());
    manager->stop();
    manager->wait();
    EXPECT_EQ(manager->exitCode(), 127);
    EXPECT_EQ(log.count(EngineLogRecorder::Info, "Stopping the OpenVPN client process."), 1u);
    EXPECT_TRUE(channel->events().empty());
}

TEST_F(OvpnProcessManagerTest, LaunchFailureThrowsAndRaisesNothing) {
    // Written with mode 0644 and so without an execute bit: it exists but cannot be run.
    testsupport::writeFile(dir.file("not executable"), "#!/bin/sh\necho hi\n", 0644);
    // A missing file and a file that cannot be run must both throw a system_error mentioning
    // execve, leave id() at -1 and raise no event.
    for (const std::string& program : {dir.file("no such program"), dir.file("not executable")}) {
        SCOPED_TRACE(program);
        try {
            manager->start("\"" + program + "\" --config x");
            ADD_FAILURE() << "the launch did not throw";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("execve failed"), std::string::npos) << e.what();
        }
        EXPECT_EQ(manager->id(), -1);
    }
    EXPECT_TRUE(channel->events().empty());
}

// One splitting case: the text after the quoted program path and the arguments the program must
// receive.
struct SplitCase {
    const char* commandLineTail;  // after the quoted program path
    std::vector<std::string> arguments;
};

// Blanks in runs separate words, quotes group a word, \" inside quotes gives a literal quote,
// quotes in the middle of a word stay as literal characters, trailing blanks add no empty
// argument, and an empty tail gives no arguments.
TEST_F(OvpnProcessManagerTest, CommandLineIsSplitIntoTheProgramAndItsArguments) {
    const std::vector<SplitCase> cases = {
        {" a  b", {"a", "b"}},
        {" \"x y\" z", {"x y", "z"}},
        {" \"say \\\"hi\\\" now\"", {"say \"hi\" now"}},
        {" a\"b\"c   d  ", {"a\"b\"c", "d"}},
        {" \"/path with/blanks/ca.crt\" --x", {"/path with/blanks/ca.crt", "--x"}},
        {"", {}},
    };
    int run = 0;
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.commandLineTail);
        output.clear();
        channel->clear();
        StandInProgram program(dir,
                               "printf 'PROG[%s]\\n' \"$0\"\n" + StandInProgram::printArguments(),
                               "prog " + std::to_string(run++));
        // Two leading blanks before the quoted path check that blanks before the program are
        // skipped.
        manager->start("  \"" + program.path() + "\"" + c.commandLineTail);
        ASSERT_TRUE(channel->waitFor(OvpnProcessExited));
        // One line per argument plus the PROG line that prints $0.
        ASSERT_TRUE(output.waitForCount(c.arguments.size() + 1));
        std::vector<std::string> expected = {"PROG[" + program.path() + "]\r\n"};
        for (const std::string& argument : c.arguments) {
            expected.push_back("ARG[" + argument + "]\r\n");
        }
        EXPECT_EQ(output.lines(), expected);
    }
}

TEST_F(OvpnProcessManagerTest, ProgramWithoutSlashIsFoundInPath) {
    // A program named without a slash is looked up through PATH, and the quoted text reaches sh -c
    // as a single argument.
    manager->start("sh -c \"echo found in PATH\"");
    ASSERT_TRUE(output.waitForLine("found in PATH\r\n"));
}

TEST_F(OvpnProcessManagerTest, FailingSubscriberKeepsNeitherTheOutputNorOthersFromTheLines) {
    // A separate manager, so that the fixture's collector is not among its subscribers.
    OvpnProcessManager own(channel, parser);
    // Throws for every line, so it fails before the collector behind it is called, for each of the
    // three lines.
    LogStreamingCallback failing = [](const char*) { throw std::runtime_error("front end gone"); };
    own.subscribeOnLogStreaming(failing);
    OutputCollector collected;
    LogStreamingCallback collector = collected.callback();
    own.subscribeOnLogStreaming(collector);

    StandInProgram program(dir, "echo one; echo two; echo three");
    own.start("\"" + program.path() + "\"");
    ASSERT_TRUE(collected.waitForCount(3));
    EXPECT_EQ(collected.lines(), (std::vector<std::string>{"one\r\n", "two\r\n", "three\r\n"}));
    // The failure is logged with the text of the line; waiting for the last line's message also
    // shows that all three lines went through.
    EXPECT_TRUE(log.waitFor(EngineLogRecorder::Error,
                            "A subscriber failed to take the OpenVPN output line: three"));
}

// Run 1 is stopped, run 2 ends by itself, run 3 follows without a stop in between.
TEST_F(OvpnProcessManagerTest, EachRunDeliversItsOwnOutputOnceToTheParser) {
    // Each run prints a PUSH_REPLY with a different DNS value; the parser raises DnsServersPushed
    // for each one, so three distinct details prove that each run's lines reached the parser
    // exactly once.
    const std::string kPush1 =
        "2026-12-12 14:01:14 PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.0.0.1'";
    const std::string kPush2 =
        "2026-12-12 14:01:15 PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.0.0.2'";
    const std::string kPush3 =
        "2026-12-12 14:01:16 PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.0.0.3'";
    // exec keeps run 1 alive until the stop below.
    launch("echo \"" + kPush1 + "\"; echo first; exec sleep 1000", "", "first run");
    const std::string firstPid = pidText();
    ASSERT_TRUE(output.waitForLine("first\r\n"));
    manager->stop();

    launch("echo \"" + kPush2 + "\"; echo second; exit 0", "", "second run");
    const std::string secondPid = pidText();
    ASSERT_TRUE(channel->waitFor(OvpnProcessExited));
    ASSERT_TRUE(output.waitForLine("second\r\n"));

    // Run 3 starts right after run 2 has ended by itself, with no stop in between.
    launch("echo \"" + kPush3 + "\"; echo third; exit 0", "", "third run");
    const std::string thirdPid = pidText();
    // The channel already holds run 2's exit, so this waits for a second one.
    ASSERT_TRUE(channel->waitFor(OvpnProcessExited, 2));
    ASSERT_TRUE(output.waitForLine("third\r\n"));
    finish();

    EXPECT_EQ(output.lines(),
              (std::vector<std::string>{kPush1 + "\r\n", "first\r\n", kPush2 + "\r\n", "second\r\n",
                                        kPush3 + "\r\n", "third\r\n"}));
    EXPECT_EQ(channel->details(DnsServersPushed),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(channel->details(OvpnProcessStarted),
              (std::vector<std::string>{firstPid, secondPid, thirdPid}));
    // Run 1 was stopped, so only runs 2 and 3 report an exit.
    EXPECT_EQ(channel->details(OvpnProcessExited), (std::vector<std::string>{secondPid, thirdPid}));
}

TEST_F(OvpnProcessManagerTest, DestroyingTheManagerEndsTheProgram) {
    launch("echo up; exec sleep 1000");
    ASSERT_TRUE(output.waitForLine("up\r\n"));
    const int pid = manager->id();
    finish();
    EXPECT_TRUE(testsupport::processIsGone(pid));
}

// A child of the program that keeps the output pipe open must not keep the pump, and so the
// next start or the destructor, waiting for ever.
TEST_F(OvpnProcessManagerTest, StopEndsThePumpWhileAGrandchildKeepsTheOutputOpen) {
    // The background sleep inherits the output pipe and keeps it open after the script exits; $!
    // prints its pid.
    launch("sleep 60 &\necho \"grandchild $!\"\nexit 0");
    ASSERT_TRUE(channel->waitFor(OvpnProcessExited));
    ASSERT_TRUE(output.waitForCount(1));
    const std::string line = output.lines().front();
    // The pid follows the "grandchild " prefix in the first line.
    const int grandchild = std::stoi(line.substr(std::string("grandchild ").size()));
    // Kills the grandchild when the test leaves this scope, including an early return from a
    // failed ASSERT.
    struct Reaper {
        int pid;
        ~Reaper() { ::kill(pid, SIGKILL); }
    } reaper{grandchild};
    // Signal 0 only checks that the process still exists.
    ASSERT_EQ(::kill(grandchild, 0), 0) << "the grandchild should still hold the pipe";

    // Stop must end the reading of output even though the grandchild still holds the pipe open;
    // the next start must then run normally.
    manager->stop();
    EXPECT_TRUE(log.waitFor(EngineLogRecorder::Debug, "End receiving the OpenVPN logs"));
    launch("echo next run; exit 0", "", "next");
    EXPECT_TRUE(output.waitForLine("next run\r\n"));
}

// Each case must fail construction with the given message.
TEST(OvpnProcessManagerConstruction, RefusesMissingDependencies) {
    auto channel = boost::make_shared<EventRecordingChannel>();
    auto parser =
        boost::make_shared<OvpnLogsProcessor>(channel, boost::make_shared<CConcurrentArray>(100));
    struct Case {
        boost::shared_ptr<EventRecordingChannel> channel;
        boost::shared_ptr<OvpnLogsProcessor> parser;
        const char* message;
    };
    // When both are null the parser message comes first, so the parser is checked before the
    // channel.
    for (const Case& c :
         {Case{channel, nullptr, "The ALogProcessor instance can not be NULL"},
          Case{nullptr, nullptr, "The ALogProcessor instance can not be NULL"},
          Case{nullptr, parser, "The ANotificationChannel instance can not be NULL"}}) {
        EXPECT_EQ(testsupport::constructionError([&] { OvpnProcessManager(c.channel, c.parser); }),
                  c.message);
    }
}

}  // namespace
