// The engine's logger configures process-wide log4cpp state once, so every case logs in a
// child process and the parent reads what was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Descriptors.h"
#include "LoggerOutput.h"
#include "Shell.h"
#include "api/ALogger.h"

using testsupport::inChild;
using testsupport::levelsWritten;
using testsupport::linesOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeEachLevel;

namespace {

// Levels 2, 1 and 0 write down to DEBUG, INFO and ERROR in turn; 3 and -1, cast into
// PriorityLevels unchecked, are expected to log only errors, as 0 does.
TEST(EngineLoggerTest, LevelsSelectWhatIsWritten) {
    const struct {
        int level;
        std::string expected;
    } cases[] = {
        {2, "DEBUG INFO ERROR"}, {1, "INFO ERROR"}, {0, "ERROR"}, {3, "ERROR"}, {-1, "ERROR"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("log.txt");
        // A fresh directory and child per row, so each row's init meets a logger that was never
        // set up before.
        ASSERT_TRUE(inChild(dir.file("stdout"), [&] {
            auto* logger = ostrel::api::ALogger::instance();
            logger->init(static_cast<ostrel::api::ALogger::PriorityLevels>(c.level), path);
            writeEachLevel(logger);
        }));
        // levelsWritten reduces the file to its level names in order, and the parent reads it
        // after the child has ended.
        EXPECT_EQ(levelsWritten(readFile(path)), c.expected) << "level " << c.level;
    }
}

// A program the host starts must not inherit the log file.
TEST(EngineLoggerTest, TheLogFileIsClosedOnExec) {
    TempDir dir;
    const std::string path = dir.file("log.txt");
    ASSERT_TRUE(inChild(dir.file("stdout"), [&] {
        auto* logger = ostrel::api::ALogger::instance();
        logger->init(ostrel::api::ALogger::Debug, path);
        writeEachLevel(logger);
        std::string flags;
        // Among the child's own open descriptors, each one whose target is the log path adds one
        // word, so the single expected "close-on-exec " also means the file is open exactly once.
        for (const auto& entry : testsupport::descriptorsOf(::getpid())) {
            if (entry.second == path) {
                const int fdFlags = ::fcntl(entry.first, F_GETFD);
                flags += (fdFlags >= 0 && (fdFlags & FD_CLOEXEC)) ? "close-on-exec " : "inherited ";
            }
        }
        // The result goes to a file because the parent cannot see the child's variables.
        testsupport::writeFile(dir.file("flags"), flags, 0600);
    }));
    EXPECT_EQ(readFile(dir.file("flags")), "close-on-exec ");
}

// Only the first init takes effect: the second path is never created, and the first init's Error
// level still filters out DEBUG and INFO.
TEST(EngineLoggerTest, SecondInitChangesNothing) {
    TempDir dir;
    ASSERT_TRUE(inChild(dir.file("stdout"), [&] {
        auto* logger = ostrel::api::ALogger::instance();
        logger->init(ostrel::api::ALogger::Error, dir.file("first.txt"));
        logger->init(ostrel::api::ALogger::Debug, dir.file("second.txt"));
        writeEachLevel(logger);
    }));
    EXPECT_EQ(levelsWritten(readFile(dir.file("first.txt"))), "ERROR");
    EXPECT_EQ(access(dir.file("second.txt").c_str(), F_OK), -1);
}

TEST(EngineLoggerTest, DirectoryCases) {
    const struct {
        const char* name;
        std::string logPath;  // relative to the test's directory ("" prefix: as given)
        bool relative;
        bool toFile;            // lines go to the file, not to standard output
        std::string noticeDir;  // the directory the console notice names
    } cases[] = {
        {"missing last level is created", "new/log.txt", false, true, ""},
        {"existing directory", "log.txt", false, true, ""},
        {"missing parent falls back to the console", "a/b/log.txt", false, false, "a/b"},
        {"bare file name falls back to the console", "bare-log.txt", true, false, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The bare-name row passes its path as given, so it is relative to the directory the child
        // changes into below.
        const std::string path = c.relative ? c.logPath : dir.file(c.logPath);
        const std::string out = dir.file("stdout");
        ASSERT_TRUE(inChild(out, [&] {
            // Changing into the temporary directory makes any file written from the bare name land
            // where the last check looks for it.
            ASSERT_EQ(::chdir(dir.path().c_str()), 0);
            auto* logger = ostrel::api::ALogger::instance();
            logger->init(ostrel::api::ALogger::Debug, path);
            writeEachLevel(logger);
        })) << c.name;
        const std::string console = readFile(out);
        if (c.toFile) {
            EXPECT_EQ(levelsWritten(readFile(path)), "DEBUG INFO ERROR") << c.name;
            EXPECT_EQ(console, "") << c.name;
        } else {
            // The notice names the missing directory as an absolute path, or an empty string for a
            // bare file name, which has no directory part.
            const std::string named = c.relative ? "" : dir.file(c.noticeDir);
            const auto lines = linesOf(console);
            // Four lines: the notice, then one line for each level written by writeEachLevel.
            ASSERT_EQ(lines.size(), 4u) << c.name << "\n" << console;
            EXPECT_NE(lines[0].find("] ERROR root  - Cannot create a directory '" + named +
                                    "'. Output will be redirected to the console"),
                      std::string::npos)
                << lines[0];
            EXPECT_EQ(levelsWritten(console), "DEBUG INFO ERROR") << c.name;
            // With the console fallback no file appears; for the bare-name row this directory is
            // also the child's working directory.
            EXPECT_EQ(access(dir.file("bare-log.txt").c_str(), F_OK), -1) << c.name;
        }
    }
}

TEST(EngineLoggerTest, DirectoryPermissions) {
    TempDir dir;
    const std::string made = dir.file("made");
    const std::string existing = dir.file("existing");
    // mkdir's mode is reduced by the umask, so chmod sets exactly 0750 before the logger runs.
    ASSERT_EQ(::mkdir(existing.c_str(), 0750), 0);
    ASSERT_EQ(::chmod(existing.c_str(), 0750), 0);
    for (const std::string& logDir : {made, existing}) {
        ASSERT_TRUE(inChild(dir.file("stdout"), [&] {
            ::umask(0);
            // The child clears its umask, so the modes checked below come from the logger itself
            // and not from the process mask.
            ostrel::api::ALogger::instance()->init(ostrel::api::ALogger::Info, logDir + "/l.txt");
        }));
    }
    struct stat info;
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    // A directory the logger creates gets 0755 even with no umask, while an existing one keeps its
    // own mode.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "a created directory is not writable by others";
    ASSERT_EQ(::stat(existing.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u) << "an existing directory keeps its permissions";
    ASSERT_EQ(::stat((made + "/l.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(EngineLoggerTest, ErrorWithCodeAndCategories) {
    TempDir dir;
    const std::string path = dir.file("log.txt");
    const std::string result = dir.file("result");
    ASSERT_TRUE(inChild(dir.file("stdout"), [&] {
        auto* logger = ostrel::api::ALogger::instance();
        logger->init(ostrel::api::ALogger::Debug, path);
        // Category strings reach the output line exactly as given, however type-like they look.
        std::string category = "N6ostrel10management10VpnManagerE";
        std::string message = "Start failed";
        logger->error(category, message, 42);
        // The form with a code appended " 42" to the caller's message, which is passed by
        // reference, so the child saves the changed string for the parent.
        testsupport::writeFile(result, message);
        std::string other = "ROUTEMNGRLIBRARY::DefaultGateways";
        std::string text = "second category";
        logger->debug(other, text);
    }));
    EXPECT_EQ(readFile(result), "Start failed 42") << "the caller's string carries the code";
    const auto lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 2u);
    // Each line is a bracketed prefix, the level, the category, two spaces and a dash, then the
    // message.
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(^\[.*\] ERROR N6ostrel10management10VpnManagerE  - Start failed 42$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(R"(^\[.*\] DEBUG ROUTEMNGRLIBRARY::DefaultGateways  - second category$)")))
        << lines[1];
}

TEST(EngineLoggerTest, NewCategoriesFromManyThreads) {
    TempDir dir;
    const std::string path = dir.file("log.txt");
    ASSERT_TRUE(inChild(dir.file("stdout"), [&] {
        auto* logger = ostrel::api::ALogger::instance();
        logger->init(ostrel::api::ALogger::Debug, path);
        std::vector<std::thread> threads;
        // Eight threads each log under 50 categories, so each category is first used by up to
        // eight threads at once.
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([logger, t] {
                for (int i = 0; i < 50; ++i) {
                    std::string category = "cat" + std::to_string(i);
                    std::string message = "t" + std::to_string(t);
                    logger->info(category, message);
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }));
    // 8 threads times 50 messages gives 400 lines; fewer would mean lines lost while categories
    // were being created.
    EXPECT_EQ(linesOf(readFile(path)).size(), 400u);
}

}  // namespace
