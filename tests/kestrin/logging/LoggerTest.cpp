// The network library's logger configures process-wide log4cpp state once, so every case logs
// in a child process and the parent reads what was written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "LoggerOutput.h"
#include "Shell.h"
#include "utils/ALogger.h"

using namespace testsupport;

namespace {

// Three missing directory levels are created. At Debug level the file gets DEBUG, INFO and ERROR
// in that order, and stdout stays empty.
TEST(KestrinLoggerTest, CreatesEveryMissingLevel) {
    TempDir dir;
    const std::string path = dir.file("a/b/c/log.txt");
    ASSERT_TRUE(inChild(dir.file("stdout"), [&] {
        ALogger::instance()->init(ALogger::Debug, path);
        writeEachLevel(ALogger::instance());
    }));
    EXPECT_EQ(levelsWritten(readFile(path)), "DEBUG INFO ERROR");
    EXPECT_EQ(readFile(dir.file("stdout")), "");
}

// For each path the directory cannot be made or none is named, so the logger falls back to the
// console. Stdout then holds exactly two lines: a notice naming the directory, which is empty when
// there is none, and the one message that passes the Error level.
TEST(KestrinLoggerTest, ConsoleFallbacks) {
    const struct {
        const char* name;
        std::string path;  // relative to the test's working directory
        std::string noticeDir;
    } cases[] = {
        {"file directly below the root", "/kestrin-test-log.txt", ""},
        {"relative path with a missing first level", "missing/sub/log.txt", "missing/sub"},
        {"bare file name", "log.txt", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string out = dir.file("stdout");
        ASSERT_TRUE(inChild(out, [&] {
            // The chdir runs in the child, so relative paths resolve inside the temporary
            // directory and the parent's working directory is untouched.
            ASSERT_EQ(::chdir(dir.path().c_str()), 0);
            ALogger::instance()->init(ALogger::Error, c.path);
            writeEachLevel(ALogger::instance());
        })) << c.name;
        const auto lines = linesOf(readFile(out));
        ASSERT_EQ(lines.size(), 2u) << c.name << "\n" << readFile(out);
        EXPECT_NE(lines[0].find("ERROR root  - Cannot create a directory '" + c.noticeDir +
                                "'. Output will be redirected to the console"),
                  std::string::npos)
            << c.name << ": " << lines[0];
        EXPECT_EQ(levelsWritten(lines[1]), "ERROR") << c.name;
        // The fallback must not create the missing directory or the file below the root.
        EXPECT_EQ(access(dir.file("missing").c_str(), F_OK), -1) << c.name;
        EXPECT_EQ(access("/kestrin-test-log.txt", F_OK), -1) << c.name;
    }
}

}  // namespace
