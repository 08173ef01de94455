// Commands 0, 1, 4 and 5: the OpenVPN command line, the temporary configuration file, stopping,
// and the manager's reactions to an ended process and a lost management connection.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Construction.h"
#include "EngineLogRecorder.h"
#include "EventRecordingChannel.h"
#include "OutputCollector.h"
#include "StandInProgram.h"
#include "api/AManager.h"
#include "api/CommandArgs.h"
#include "management/commands/ConnectionFailureHandler.h"
#include "management/commands/OvpnProcCrashHandler.h"
#include "management/commands/StartOpenVPNClient.h"
#include "management/commands/StopOpenVPNClient.h"
#include "management/openvpn-mgmt/OvpnLogsProcessor.h"
#include "management/openvpn-mgmt/OvpnProcessManager.h"
#include "management/openvpn-mgmt/PosixConfigFileWriter.h"
#include "management/queues/CConcurrentArray.h"

using ostrel::api::ACommandReceiver;
using ostrel::api::AConfigFileWriter;
using ostrel::api::AManager;
using ostrel::api::AProcessManager;
using ostrel::api::LogStreamingCallback;
using ostrel::api::OvpnProcessExited;
using ostrel::api::StartArgs;
using ostrel::api::StateChangesCallback;
using ostrel::api::TrafficStatsCallback;
using ostrel::management::CConcurrentArray;
using ostrel::management::OvpnLogsProcessor;
using ostrel::management::OvpnProcessManager;
using ostrel::management::commands::ConnectionFailureHandler;
using ostrel::management::commands::OvpnProcCrashHandler;
using ostrel::management::commands::StartOpenVPNClient;
using ostrel::management::commands::StopOpenVPNClient;
using testsupport::EngineLogRecorder;
using testsupport::EventRecordingChannel;
using testsupport::OutputCollector;
using testsupport::StandInProgram;
using WrittenFile = ostrel::api::AConfigFileWriter::WrittenFile;

namespace {

// Checks up to 100 times, 100 ms apart (about ten seconds), and returns true as soon as lstat
// fails; lstat does not follow links, so a dangling link still counts as present.
bool waitUntilGone(const std::string& path) {
    struct stat info;
    for (int i = 0; i < 100; ++i) {
        if (::lstat(path.c_str(), &info) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The work directory has a blank in its name, which checks quoting in paths; `configPath` is where
// every start writes its configuration, and `last` keeps the most recent StartArgs for later
// inspection.
class ProcessCommandsTest : public ::testing::Test {
protected:
    EngineLogRecorder log;
    testsupport::TempDir dir{"ovpncmd"};
    const std::string workDir = dir.file("work dir");
    const std::string configPath = workDir + "/vpn-temp.ovpn";
    boost::shared_ptr<EventRecordingChannel> channel = boost::make_shared<EventRecordingChannel>();
    OutputCollector output;
    // The manager is passed to the commands as a raw pointer inside StartArgs, so it must outlive
    // them; the fixture owns it.
    std::unique_ptr<OvpnProcessManager> processManager{new OvpnProcessManager(
        channel,
        boost::make_shared<OvpnLogsProcessor>(channel, boost::make_shared<CConcurrentArray>(100)))};
    StartOpenVPNClient startCommand;

    void SetUp() override {
        // The work directory does not exist yet, so it is created here, readable by this user
        // only.
        ASSERT_EQ(::mkdir(workDir.c_str(), 0700), 0);
        LogStreamingCallback callback = output.callback();
        processManager->subscribeOnLogStreaming(callback);
    }

    // Returns the management password the command drew; `last` keeps the whole payload.
    std::string start(const std::string& program, const std::string& configText = "client\n",
                      const std::string& caCertName = "", bool isConfigRouting = false,
                      const std::string& work = "") {
        // With `work` empty, the fixture's work directory is used. The command fills in the
        // management password, socket and directory on this object, which is why it is kept in
        // `last`.
        last.reset(new StartArgs(work.empty() ? workDir : work, program, caCertName, configText,
                                 isConfigRouting, 20123, processManager.get()));
        startCommand.execute(last.get());
        return last->managementPassword;
    }

    // The private directory of the last start's management socket.
    std::string managementDirectory() const {
        const std::string& socket = last->managementSocket;
        // Cuts at the last '/', so "/w/mgmt-a1/mgmt.sock" gives "/w/mgmt-a1".
        return socket.substr(0, socket.rfind('/'));
    }

    std::unique_ptr<StartArgs> last;
};

// `workDirSuffix` is appended to the work directory before the start, and `leadingArguments` are
// the expected arguments before the fixed options.
struct CommandLineCase {
    const char* name;
    std::string caCertName;
    bool isConfigRouting;
    const char* workDirSuffix;
    std::vector<std::string> leadingArguments;  // with WORK for the work directory
};

std::string replaceWork(std::string text, const std::string& workDir) {
    // Replaces only the first "WORK"; for example "WORK/ca.crt" with "/t/work dir" gives "/t/work
    // dir/ca.crt". Text without it comes back unchanged.
    const size_t at = text.find("WORK");
    return at == std::string::npos ? text : text.replace(at, 4, workDir);
}

TEST_F(ProcessCommandsTest, CommandLineReachesOpenVpnAsTheseArguments) {
    // WorkDirEndingInSlash shows that paths are joined with '/' without trimming: a work directory
    // ending in '/' gives "WORK//ca.crt" and a doubled slash before vpn-temp.ovpn.
    const std::vector<CommandLineCase> cases = {
        {"Plain", "", false, "", {}},
        {"WithCa", "ca file.crt", false, "", {"--ca", "WORK/ca file.crt"}},
        {"WithRouting", "", true, "", {"--pull-filter", "ignore", "redirect-gateway"}},
        {"WithBoth",
         "ca.crt",
         true,
         "",
         {"--ca", "WORK/ca.crt", "--pull-filter", "ignore", "redirect-gateway"}},
        {"WorkDirEndingInSlash", "ca.crt", false, "/", {"--ca", "WORK//ca.crt"}},
    };
    int run = 0;
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        output.clear();
        channel->clear();
        // The program prints each argument as ARG[...], so the printed list is exactly what
        // OpenVPN would receive.
        StandInProgram program(dir, StandInProgram::printArguments(),
                               "open vpn " + std::to_string(run++));
        const std::string work = workDir + c.workDirSuffix;
        start(program.path(), "client\n", c.caCertName, c.isConfigRouting, work);

        std::vector<std::string> expected;
        for (const std::string& argument : c.leadingArguments) {
            // Patterns are filled with the plain work directory, so the suffix's slash is written
            // into the pattern itself.
            expected.push_back(replaceWork(argument, workDir));
        }
        // The options the configuration must not override come after it.
        const std::vector<std::string> rest = {"--connect-retry-max",
                                               "3",
                                               "--connect-timeout",
                                               "5",
                                               "--config",
                                               work + "/vpn-temp.ovpn",
                                               "--management",
                                               last->managementSocket,
                                               "unix",
                                               managementDirectory() + "/mgmt.pw",
                                               "--management-query-passwords",
                                               "--script-security",
                                               "1",
                                               "--auth-retry",
                                               "interact"};
        expected.insert(expected.end(), rest.begin(), rest.end());

        ASSERT_TRUE(channel->waitFor(OvpnProcessExited));
        ASSERT_TRUE(output.waitForCount(expected.size()));
        std::vector<std::string> printed;
        for (const std::string& line : output.lines()) {
            ASSERT_EQ(line.substr(0, 4), "ARG[");
            // Strips the four characters "ARG[" and the three characters "]\r\n", seven in all.
            printed.push_back(line.substr(4, line.size() - 7));
        }
        EXPECT_EQ(printed, expected);
        // A directory of its own in the work directory, for this user only.
        const std::string directory = managementDirectory();
        // "/mgmt-" is six characters, so this compares the work directory plus that prefix.
        EXPECT_EQ(directory.substr(0, work.size() + 6), work + "/mgmt-");
        EXPECT_EQ(last->managementSocket, directory + "/mgmt.sock");
        struct stat info;
        ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // 07777 masks off the file-type bits, leaving the permission and special bits.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(info.st_uid, ::getuid());
        // Released, the owner removes the directory with whatever is left in it.
        ASSERT_TRUE(waitUntilGone(directory + "/mgmt.pw"));
        // A file standing in for a leftover socket; resetting the owner must remove the directory
        // together with whatever remains in it.
        testsupport::writeFile(last->managementSocket, "left by OpenVPN", 0600);
        last->managementDirectory.reset();
        EXPECT_NE(::lstat(directory.c_str(), &info), 0) << directory;
    }
}

TEST_F(ProcessCommandsTest, CommandLineTextIsExact) {
    // The expected text quotes every path, puts the program first and the CA and pull-filter
    // options before the fixed ones, and gives --management the socket, "unix" and the password
    // file.
    EXPECT_EQ(StartOpenVPNClient::buildCommandLine("/w d", "/o v/openvpn", "", false,
                                                   "/w d/mgmt-a1/mgmt.sock", "/w d/vpn-temp.ovpn",
                                                   "/w d/mgmt-a1/mgmt.pw"),
              "\"/o v/openvpn\" --connect-retry-max 3 --connect-timeout 5 --config "
              "\"/w d/vpn-temp.ovpn\" --management \"/w d/mgmt-a1/mgmt.sock\" unix "
              "\"/w d/mgmt-a1/mgmt.pw\" --management-query-passwords --script-security 1 "
              "--auth-retry interact");
    EXPECT_EQ(StartOpenVPNClient::buildCommandLine("/w", "/openvpn", "ca.crt", true,
                                                   "/w/mgmt-b2/mgmt.sock", "/w/vpn-temp.ovpn",
                                                   "/w/mgmt-b2/mgmt.pw"),
              "\"/openvpn\" --ca \"/w/ca.crt\" --pull-filter ignore redirect-gateway "
              "--connect-retry-max 3 --connect-timeout 5 --config \"/w/vpn-temp.ovpn\" "
              "--management \"/w/mgmt-b2/mgmt.sock\" unix \"/w/mgmt-b2/mgmt.pw\" "
              "--management-query-passwords --script-security 1 --auth-retry interact");
    // The mark of OpenVPN's own sockets comes after the configuration, which cannot change it.
    EXPECT_EQ(
        StartOpenVPNClient::buildCommandLine("/w", "/openvpn", "", false, "/w/m/mgmt.sock",
                                             "/w/vpn-temp.ovpn", "/w/m/mgmt.pw", 0x7175),
        "\"/openvpn\" --connect-retry-max 3 --connect-timeout 5 --config \"/w/vpn-temp.ovpn\" "
        "--management \"/w/m/mgmt.sock\" unix \"/w/m/mgmt.pw\" --management-query-passwords "
        "--mark 29045 --script-security 1 --auth-retry interact");
}

// A work directory so long that the socket's path would not fit a unix socket address: the
// start fails before anything runs, and leaves no directory behind.
TEST_F(ProcessCommandsTest, AWorkDirectoryTooLongForTheSocketFailsTheStart) {
    // A 100-character directory name makes the socket path too long for a unix socket address
    // (sun_path).
    std::string longWork = workDir + "/" + std::string(100, 'd');
    ASSERT_EQ(::mkdir(longWork.c_str(), 0700), 0);
    StandInProgram program(dir, "echo running; exec sleep 1000");
    // The start throws invalid_argument, and id() stays -1 because nothing was launched.
    EXPECT_THROW(start(program.path(), "client\n", "", false, longWork), std::invalid_argument);
    EXPECT_EQ(processManager->id(), -1);
    DIR* listing = ::opendir(longWork.c_str());
    ASSERT_NE(listing, nullptr);
    // rfind(prefix, 0) == 0 is a starts-with test: no entry may begin with "mgmt-".
    while (const dirent* entry = ::readdir(listing)) {
        EXPECT_NE(std::string(entry->d_name).rfind("mgmt-", 0), 0u) << entry->d_name;
    }
    ::closedir(listing);
}

// A host that names its work directory relative to its current one gets an absolute socket
// path all the same (the client takes a path without a leading '/' for a host name).
TEST_F(ProcessCommandsTest, ARelativeWorkDirectoryGivesAnAbsoluteSocketPath) {
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // The start is run from the temporary directory, with "work dir" given relative to it.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    StandInProgram program(dir, "echo running; exec sleep 1000");
    start(program.path(), "client\n", "", false, "work dir");
    // The old working directory is restored before the checks, so a failing EXPECT does not leave
    // it changed.
    ASSERT_EQ(::chdir(previous), 0);
    // The socket path starts with the absolute work directory, not with the relative name that was
    // given.
    EXPECT_EQ(last->managementSocket.rfind(workDir + "/mgmt-", 0), 0u) << last->managementSocket;
    struct stat info;
    EXPECT_EQ(::lstat(managementDirectory().c_str(), &info), 0);
}

// Each start draws a new password: 48 hexadecimal digits, never the same twice.
TEST_F(ProcessCommandsTest, ManagementPasswordsAreFreshRandomHex) {
    std::set<std::string> seen;
    // 200 draws, each 48 lowercase hex digits long; the set catches any repeat.
    for (int i = 0; i < 200; ++i) {
        const std::string password = StartOpenVPNClient::newManagementPassword();
        ASSERT_EQ(password.size(), 48u);
        EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos) << password;
        EXPECT_TRUE(seen.insert(password).second) << password;
    }
}

TEST_F(ProcessCommandsTest, ConfigurationFileHoldsExactlyTheTextPrivatelyAndGoesAway) {
    // A stale link planted where the file goes must be neither followed nor reused.
    const std::string victim = dir.file("victim");
    testsupport::writeFile(victim, "victim", 0644);
    // The link sits exactly where the configuration goes; the victim must read "victim" both while
    // OpenVPN runs and after the cleanup.
    ASSERT_EQ(::symlink(victim.c_str(), configPath.c_str()), 0);

    const std::string text =
        std::string("client\r\nremote vpn.example 1194\n<key>\n\x01\xff\0z", 42) + "\n</key>";
    StandInProgram program(dir, "echo running; exec sleep 1000");
    const std::string password = start(program.path(), text);
    ASSERT_TRUE(output.waitForLine("running\r\n"));
    ASSERT_EQ(password.size(), 48u);
    const std::string passwordPath = managementDirectory() + "/mgmt.pw";

    // Both the configuration and the password file are regular files with mode 0600.
    for (const std::string& path : {configPath, passwordPath}) {
        struct stat info;
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(testsupport::readFile(configPath), text);
    // OpenVPN reads the password from the file's first line.
    EXPECT_EQ(testsupport::readFile(passwordPath), password + "\n");
    EXPECT_EQ(testsupport::readFile(victim), "victim");

    // Both files are removed later by the delayed removal.
    EXPECT_TRUE(waitUntilGone(configPath));
    EXPECT_TRUE(waitUntilGone(passwordPath));
    EXPECT_EQ(testsupport::readFile(victim), "victim");
    // The password appears in no log line.
    EXPECT_FALSE(log.anyHolds(password)) << log.dump();
}

TEST_F(ProcessCommandsTest, RemoverOfAnEarlierStartLeavesANewerFileAlone) {
    boost::shared_ptr<WrittenFile> first;
    boost::shared_ptr<WrittenFile> second;
    // Both writes go to the same path, and each hands back its own handle.
    const std::string path = startCommand.writeConfigFile(workDir, "first", first);
    ASSERT_EQ(startCommand.writeConfigFile(workDir, "second", second), path);
    EXPECT_EQ(path, configPath);

    // The first handle must not remove the file that the second write put there.
    StartOpenVPNClient::deleteTempFile(path, 0, first);
    EXPECT_EQ(testsupport::readFile(path), "second");
    StartOpenVPNClient::deleteTempFile(path, 0, second);
    struct stat info;
    EXPECT_NE(::lstat(path.c_str(), &info), 0);

    boost::shared_ptr<WrittenFile> third;
    startCommand.writeConfigFile(workDir, "third", third);
    // The file is removed from outside first; removing it through the handle afterwards must log
    // no error.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    StartOpenVPNClient::deleteTempFile(path, 0, third);  // already gone: no error
    for (const EngineLogRecorder::Line& line : log.lines()) {
        EXPECT_NE(line.level, EngineLogRecorder::Error) << line.message;
    }
}

// Records what the start command asks of its file writer, with the time of each request.
class RecordingWriter : public AConfigFileWriter {
public:
    // The time of each request lets a test measure how long after the launch the removal came.
    struct Request {
        std::string what, path, text;
        std::chrono::steady_clock::time_point at;
    };

    // Handle returned by write(); remove() records the path and throws if removeFailure is set.
    class File : public WrittenFile {
    public:
        File(RecordingWriter& writer, std::string path) : writer(writer), path(std::move(path)) {}
        void remove() override {
            // Read before recording: once the request is seen, the test may drop the writer.
            const std::string failure = writer.removeFailure;
            writer.record({"remove", path, "", std::chrono::steady_clock::now()});
            if (!failure.empty()) {
                throw std::runtime_error(failure);
            }
        }

    private:
        RecordingWriter& writer;
        std::string path;
    };

    boost::shared_ptr<WrittenFile> write(const std::string& path,
                                         const std::string& text) override {
        // Recorded before the failure is thrown, so failed writes also show up in the requests.
        record({"write", path, text, std::chrono::steady_clock::now()});
        if (!writeFailure.empty()) {
            throw std::runtime_error(writeFailure);
        }
        return boost::make_shared<File>(*this, path);
    }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    // Checks up to 100 times, 100 ms apart, and returns whether `count` requests have arrived.
    bool waitForRequests(size_t count) {
        for (int i = 0; i < 100 && requests().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return requests().size() >= count;
    }

    // An empty string means success; a test sets one of them to make write or remove throw with
    // that message.
    std::string writeFailure, removeFailure;

private:
    // Locked because removals are recorded on the remover's thread while the test reads the
    // requests.
    void record(Request request) {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(std::move(request));
    }
    std::mutex mutex;
    std::vector<Request> recorded;
};

TEST_F(ProcessCommandsTest, StartWritesThroughItsWriterAndRemovesTheFileThreeSecondsAfterLaunch) {
    auto writer = boost::make_shared<RecordingWriter>();
    StartOpenVPNClient command(writer);
    StandInProgram program(dir, "echo running; exec sleep 1000");
    // A trailing '/' on the work directory shows up as "//" in every path built from it.
    StartArgs args(workDir + "/", program.path(), "", "the text", false, 20123,
                   processManager.get());
    command.execute(&args);
    const auto launched = std::chrono::steady_clock::now();

    // Four requests: the configuration write, the password-file write, then both removals.
    ASSERT_TRUE(writer->waitForRequests(4));
    const auto requests = writer->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].what, "write");
    EXPECT_EQ(requests[0].path, workDir + "//vpn-temp.ovpn");
    EXPECT_EQ(requests[0].text, "the text");
    EXPECT_EQ(requests[1].what, "write");
    const std::string socket = args.managementSocket;
    const std::string passwordPath = socket.substr(0, socket.rfind('/')) + "/mgmt.pw";
    EXPECT_EQ(passwordPath.rfind(workDir + "//mgmt-", 0), 0u) << passwordPath;
    EXPECT_EQ(requests[1].path, passwordPath);
    // The password file holds the password followed by a newline.
    EXPECT_EQ(requests[1].text, args.managementPassword + "\n");
    EXPECT_EQ(args.managementPassword.size(), 48u);
    // Both go together, a while after the launch.
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(requests[i].what, "remove");
        // `launched` is taken after execute returns, so 2900 ms leaves a margin below the 3 s
        // delay.
        EXPECT_GE(requests[i].at - launched, std::chrono::milliseconds(2900));
    }
    // The removals come in the same order as the writes: the configuration first, then the
    // password file.
    EXPECT_EQ(requests[2].path, workDir + "//vpn-temp.ovpn");
    EXPECT_EQ(requests[3].path, passwordPath);
    EXPECT_EQ(log.count(EngineLogRecorder::Debug, "Writing a temp config file..."), 1u);
    EXPECT_EQ(
        log.count(EngineLogRecorder::Debug, "Config file path - '" + workDir + "//vpn-temp.ovpn'"),
        1u);
    EXPECT_EQ(log.count(EngineLogRecorder::Debug, "Removing the temp config file"), 1u);
}

TEST_F(ProcessCommandsTest, WriterFailuresAreLoggedUnderTheCommand) {
    auto writer = boost::make_shared<RecordingWriter>();
    StartOpenVPNClient command(writer);
    writer->writeFailure = "Cannot write the temp config file 'x': disk full";
    StartArgs args(workDir, dir.file("never launched"), "", "client\n", false, 20123,
                   processManager.get());
    // The writer's failure is rethrown from execute and logged once as an error, before anything
    // is launched.
    EXPECT_THROW(command.execute(&args), std::runtime_error);
    EXPECT_EQ(log.count(EngineLogRecorder::Error, writer->writeFailure), 1u);
    EXPECT_EQ(processManager->id(), -1) << "nothing is launched";

    // A failed removal on the remover's thread is logged, not thrown.
    writer->writeFailure.clear();
    writer->removeFailure = "Cannot remove the temp config file 'y': busy";
    boost::shared_ptr<WrittenFile> written = writer->write("y", "");
    // On the remover's path the failure is logged, not thrown; the log category is the mangled
    // type name of StartOpenVPNClient.
    StartOpenVPNClient::deleteTempFile("y", 0, written);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, EngineLogRecorder::Error);
    EXPECT_EQ(lines.back().message, writer->removeFailure);
    EXPECT_EQ(lines.back().category, "N6ostrel10management8commands18StartOpenVPNClientE");
}

TEST_F(ProcessCommandsTest, FailedLaunchRemovesNothing) {
    auto writer = boost::make_shared<RecordingWriter>();
    StartOpenVPNClient command(writer);
    StartArgs args(workDir, dir.file("no such openvpn"), "", "client\n", false, 20123,
                   processManager.get());
    // The launch fails after both writes have been made.
    EXPECT_THROW(command.execute(&args), std::system_error);
    // A quiet window past the delayed removal's 3 s: no removal may come.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const auto requests = writer->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].what, "write");
    EXPECT_EQ(requests[1].what, "write");
    // The password is left empty.
    EXPECT_TRUE(args.managementPassword.empty()) << "no OpenVPN has it";
}

TEST_F(ProcessCommandsTest, NullWriterIsRefused) {
    EXPECT_EQ(testsupport::constructionError([] { StartOpenVPNClient command(nullptr); }),
              "The AConfigFileWriter instance can not be NULL");
}

// The old file is longer than the new text and has mode 0644; after the write the file holds
// exactly the three new bytes, NUL included, with mode 0600.
TEST_F(ProcessCommandsTest, PosixWriterReplacesAFileWithOneOfItsOwnAndRemovesOnlyThat) {
    ostrel::management::PosixConfigFileWriter writer;
    testsupport::writeFile(configPath, "stale and longer than the new text", 0644);
    struct stat before;
    ASSERT_EQ(::lstat(configPath.c_str(), &before), 0);

    boost::shared_ptr<WrittenFile> written = writer.write(configPath, std::string("a\0b", 3));
    EXPECT_EQ(testsupport::readFile(configPath), std::string("a\0b", 3));
    struct stat after;
    ASSERT_EQ(::lstat(configPath.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);

    // A file put there by someone else after the write is not the written one.
    ASSERT_EQ(::unlink(configPath.c_str()), 0);
    testsupport::writeFile(configPath, "someone else's", 0644);
    // The handle must leave alone a file that took the written file's place.
    written->remove();
    EXPECT_EQ(testsupport::readFile(configPath), "someone else's");

    boost::shared_ptr<WrittenFile> own = writer.write(configPath, "own");
    own->remove();
    struct stat gone;
    EXPECT_NE(::lstat(configPath.c_str(), &gone), 0);

    // The message names the path and then the system's error text.
    try {
        writer.write(dir.file("no dir") + "/vpn-temp.ovpn", "x");
        ADD_FAILURE() << "a file in a missing directory was written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write the temp config file '" +
                                             dir.file("no dir") +
                                             "/vpn-temp.ovpn': No such file or directory");
    }
}

TEST_F(ProcessCommandsTest, DoubleQuoteInAPathIsRefusedBeforeAnythingHappens) {
    StandInProgram program(dir, "echo started");
    const std::string quotedDir = dir.file("we\"ird");
    ASSERT_EQ(::mkdir(quotedDir.c_str(), 0700), 0);
    StandInProgram quotedProgram(dir, "echo started", "open\"vpn");
    struct Case {
        std::string work, program, ca;
    };
    // A double quote in the work directory, in the program path or in the CA name is refused; the
    // third case carries a quote followed by what would read as another option.
    for (const Case& c :
         {Case{quotedDir, program.path(), ""}, Case{workDir, quotedProgram.path(), ""},
          Case{workDir, program.path(), "ca.crt\" --up \"/tmp/evil"}}) {
        SCOPED_TRACE(c.work + " " + c.program + " " + c.ca);
        EXPECT_THROW(start(c.program, "client\n", c.ca, false, c.work), std::invalid_argument);
        struct stat info;
        // The refusal comes before the configuration is written.
        EXPECT_NE(::lstat((c.work + "/vpn-temp.ovpn").c_str(), &info), 0);
    }
    EXPECT_TRUE(channel->events().empty());
    EXPECT_EQ(processManager->id(), -1);
}

TEST_F(ProcessCommandsTest, FailedLaunchLeavesTheCommandAsAnException) {
    // The launch failure reaches the caller as the system_error, and no event is raised.
    EXPECT_THROW(start(dir.file("no such openvpn")), std::system_error);
    EXPECT_TRUE(channel->events().empty());
}

TEST_F(ProcessCommandsTest, UnwritableConfigurationFailsTheStart) {
    StandInProgram program(dir, "echo started");
    const std::string missing = dir.file("missing dir");
    // A missing work directory fails the write, which throws runtime_error and is logged as an
    // error.
    EXPECT_THROW(start(program.path(), "client\n", "", false, missing), std::runtime_error);
    EXPECT_EQ(log.count(EngineLogRecorder::Error, "Cannot write the temp config file '" + missing +
                                                      "/vpn-temp.ovpn': No such file or directory"),
              1u);
    EXPECT_TRUE(channel->events().empty());
}

TEST_F(ProcessCommandsTest, StopCommandStopsAndCollectsTheProcess) {
    // Stop with nothing running logs pid -1 along with the manager's own stop line.
    StopOpenVPNClient stop;
    stop.execute(processManager.get());
    EXPECT_EQ(log.count(EngineLogRecorder::Info, "Stopping the OpenVPN process pid - -1"), 1u);
    EXPECT_EQ(log.count(EngineLogRecorder::Info, "Stopping the OpenVPN client process."), 1u);

    StandInProgram program(dir, "echo running; exec sleep 1000");
    start(program.path());
    ASSERT_TRUE(output.waitForLine("running\r\n"));
    const int pid = processManager->id();
    // With a process running, stop logs its pid and returns after it is gone, without any error
    // line.
    stop.execute(processManager.get());
    EXPECT_EQ(log.count(EngineLogRecorder::Info,
                        "Stopping the OpenVPN process pid - " + std::to_string(pid)),
              1u);
    EXPECT_TRUE(testsupport::processIsGone(pid));
    for (const EngineLogRecorder::Line& line : log.lines()) {
        EXPECT_NE(line.level, EngineLogRecorder::Error) << line.message;
    }
}

// Records what the handlers ask of the manager; `stop` really stops the process manager.
class RecordingManager : public AManager {
public:
    explicit RecordingManager(AProcessManager* processManager) : processManager(processManager) {}

    std::vector<std::string> calls;

    void start(StartArguments&) override { calls.push_back("start"); }
    void stop() override {
        calls.push_back("stop");
        // With no process manager, stop is only recorded.
        if (processManager != nullptr) StopOpenVPNClient().execute(processManager);
    }
    void connect(std::string, std::string) override { calls.push_back("connect"); }
    void disconnect() override { calls.push_back("disconnect"); }
    void reAuthorize(std::string, std::string) override { calls.push_back("reAuthorize"); }
    int id() override { return 0; }
    void pushOpenVpnCommand(std::string) override {}
    ACommandReceiver* getCommandReceiver() override { return nullptr; }
    void setCommandReceiver(boost::shared_ptr<ACommandReceiver>) override {}
    void* subscribeOnTrafficStats(const TrafficStatsCallback&) override { return nullptr; }
    void* subscribeOnStateChanges(const StateChangesCallback&) override { return nullptr; }
    boost::signals2::connection subscribeOnLogStreaming(const LogStreamingCallback&) override {
        return boost::signals2::connection();
    }
    void wait() override {}

private:
    AProcessManager* processManager;
};

TEST_F(ProcessCommandsTest, CrashHandlerReportsTheEndThenDisconnectsAndStops) {
    StandInProgram program(dir, "echo running; exec sleep 1000");
    start(program.path());
    ASSERT_TRUE(output.waitForLine("running\r\n"));
    const int pid = processManager->id();

    RecordingManager manager(processManager.get());
    OvpnProcCrashHandler handler(&manager);
    testing::internal::CaptureStderr();
    // const_cast because execute takes a char*; the text is the exit code to report.
    handler.execute(const_cast<char*>("4242"));
    const std::string printed = testing::internal::GetCapturedStderr();

    const std::string message = "The OpenVPN process has exited with an error code 4242";
    EXPECT_EQ(log.count(EngineLogRecorder::Error, message), 1u);
    EXPECT_EQ(printed, "") << "the log alone has it";
    // The crash handler logs the code, prints nothing to stderr, then calls disconnect and stop in
    // that order.
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"disconnect", "stop"}));
    EXPECT_TRUE(testsupport::processIsGone(pid));
}

TEST_F(ProcessCommandsTest, ConnectionFailureHandlerOnlyDisconnects) {
    StandInProgram program(dir, "echo running; exec sleep 1000");
    start(program.path());
    ASSERT_TRUE(output.waitForLine("running\r\n"));

    RecordingManager manager(processManager.get());
    ConnectionFailureHandler handler(&manager);
    // A lost management connection is logged at Info level and only disconnects; the process keeps
    // running.
    handler.execute(const_cast<char*>("Connection reset by peer"));

    EXPECT_EQ(log.count(EngineLogRecorder::Info,
                        "The OpenVPN Management connection was lost with an error code "
                        "Connection reset by peer"),
              1u);
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"disconnect"}));
    EXPECT_TRUE(processManager->running());
}

TEST(ProcessCommandsConstruction, HandlersRefuseANullManager) {
    // Both handlers refuse a null manager with the same message.
    EXPECT_EQ(testsupport::constructionError([] { OvpnProcCrashHandler(nullptr); }),
              "The AManager instance can not be NULL");
    EXPECT_EQ(testsupport::constructionError([] { ConnectionFailureHandler(nullptr); }),
              "The AManager instance can not be NULL");
}

}  // namespace
