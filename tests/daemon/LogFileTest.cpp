// The daemon's plain log files: bounded, stamped with the time, following a rotator, and lines
// that repeat counted rather than written one by one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "Shell.h"
#include "base/LogFile.h"

using namespace testsupport;

namespace {

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string textOf(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0 ? readFile(path) : "";
}

// Lines past the bound: the file is renamed to NAME.1 once, and again (replacing the older one),
// so neither holds more than the bound and the newest lines are in the file.
TEST(LogFileTest, TheFileRotatesAtItsBound) {
    TempDir dir;
    const std::string path = dir.file("zavo.log");
    const off_t bound = 4096;
    LogFile log(path, bound, false);
    const std::string line(99, 'x');  // 100 bytes with its line feed
    for (int n = 0; n < 100; ++n) {
        log.write(line.substr(0, 90) + std::to_string(1000 + n));
    }
    struct stat current {};
    struct stat older {};
    ASSERT_EQ(0, ::stat(path.c_str(), &current));
    ASSERT_EQ(0, ::stat((path + ".1").c_str(), &older));
    EXPECT_LE(current.st_size, bound);
    EXPECT_LE(older.st_size, bound);
    EXPECT_GT(older.st_size, bound - 100);
    EXPECT_NE(std::string::npos, textOf(path).find("1099\n"));
    EXPECT_EQ(std::string::npos, textOf(path + ".1").find("1099\n"));
    EXPECT_EQ("", textOf(path + ".2"));
}

// A rotator renames the file, or removes it: the next line goes to a new file at the name.
TEST(LogFileTest, ALineAfterARotatorsRenameGoesToTheName) {
    TempDir dir;
    const std::string path = dir.file("zavo.log");
    LogFile log(path, kLogBoundBytes, true);
    log.write("before");
    ASSERT_EQ(0, ::rename(path.c_str(), (path + ".rotated").c_str()));
    log.write("after the rename");
    ASSERT_EQ(0, ::unlink((path + ".rotated").c_str()));
    EXPECT_NE(std::string::npos, textOf(path).find("after the rename\n"));
    EXPECT_EQ(std::string::npos, textOf(path).find("before"));
    ASSERT_EQ(0, ::unlink(path.c_str()));
    log.write("after the removal");
    EXPECT_NE(std::string::npos, textOf(path).find("after the removal\n"));
    // Each line begins with its time, UTC to the millisecond.
    EXPECT_TRUE(std::regex_match(
        textOf(path), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z after the removal\n)")))
        << textOf(path);
    struct stat status {};
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);
}

// A flood of the same refusal is one line; another user's, or another cause, is a line of its
// own; what was counted is written with its count when the daemon ends (or after the interval).
TEST(LogFileTest, RepeatedLinesAreCountedPerKey) {
    TempDir dir;
    const std::string path = dir.file("zavo.log");
    LogFile log(path, kLogBoundBytes, false);
    RepeatedLines lines(log);
    for (int n = 0; n < 10000; ++n) {
        lines.write("stop|1001|runs", "Refused stop of uid 1001: another user's session runs");
    }
    lines.write("stop|1002|runs", "Refused stop of uid 1002: another user's session runs");
    lines.write("start|1001|not", "Refused start of uid 1001: process 7 is not the caller's");
    lines.write("start|1001|not", "Refused start of uid 1001: process 8 is not the caller's");
    std::string text = textOf(path);
    EXPECT_EQ(1u, countOf(text, "Refused stop of uid 1001")) << text;
    EXPECT_EQ(1u, countOf(text, "Refused stop of uid 1002")) << text;
    EXPECT_EQ(1u, countOf(text, "Refused start of uid 1001: process 7")) << text;
    EXPECT_EQ(0u, countOf(text, "process 8")) << text;

    lines.flush();  // the interval has not passed: nothing more
    EXPECT_EQ(text, textOf(path));
    lines.flush(true);
    text = textOf(path);
    EXPECT_EQ(1u, countOf(text,
                          "Refused stop of uid 1001: another user's session runs (9999 "
                          "times since "))
        << text;
    EXPECT_EQ(1u, countOf(text,
                          "Refused start of uid 1001: process 8 is not the caller's (1 "
                          "times since "))
        << text;
    EXPECT_EQ(1u, countOf(text, "uid 1002")) << text;
    EXPECT_EQ(5u, countOf(text, "\n")) << text;
}

}  // namespace
