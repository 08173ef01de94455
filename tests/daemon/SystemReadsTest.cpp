// The daemon's shared readers of what the system and other programs give it: decimal numbers
// within bounds, whole files within a byte limit, and the descriptors a process holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "Shell.h"
#include "base/Utilities.h"

using namespace testsupport;

namespace {

// Builds a DecimalForm from letters so the table's rows stay short. 'z' works the other way from
// the other letters: leadingZero stays true unless 'z' is given, while minus, plus, leadingSpace
// and trailingText stay false unless their letter is given. For example, "-s" gives minus and
// leadingSpace, and still allows leading zeros.
DecimalForm formOf(const std::string& letters, std::size_t maxDigits = 0) {
    DecimalForm form;
    form.minus = letters.find('-') != std::string::npos;
    form.plus = letters.find('+') != std::string::npos;
    form.leadingSpace = letters.find('s') != std::string::npos;
    form.trailingText = letters.find('t') != std::string::npos;
    form.leadingZero = letters.find('z') == std::string::npos;
    form.maxDigits = maxDigits;
    return form;
}

// Drives parseDecimal over a table. Each row gives the text, the bounds, the form letters, a digit
// limit, whether the text is taken and the value expected when it is.
TEST(SystemReads, DecimalNumbersWithinBounds) {
    struct Row {
        std::string text;
        long long minimum, maximum;
        std::string
            form;  // '-' '+' signs, 's' leading space, 't' trailing text, 'z' no leading zero
        // Rows with 0 here still take nineteen-digit texts, so 0 sets no digit limit in these
        // rows. With 3, "128" is taken but "0128" is refused, so a leading zero counts as a digit.
        std::size_t maxDigits;
        bool taken;
        long long value;
    };
    // Some rows need a closer look. "-0" is taken at minimum 0, but "-5" is refused at minimum 1.
    // "1x2" with 't' stops at the first non-digit and gives 1. The two-byte text with an embedded
    // NUL is refused without 't'. One past LLONG_MAX or LLONG_MIN is refused rather than wrapped.
    // "-2147483648" fits a ten-digit limit because its sign is not a digit, while "2147483648"
    // fails only on INT_MAX.
    const std::vector<Row> rows = {
        {"0", 0, 10, "", 0, true, 0},
        {"10", 0, 10, "", 0, true, 10},
        {"11", 0, 10, "", 0, false, 0},
        {"3", 5, 10, "", 0, false, 0},
        {"", 0, 10, "", 0, false, 0},
        {"-", -10, 10, "-", 0, false, 0},
        {"-1", -10, 10, "", 0, false, 0},
        {"-1", -10, 10, "-", 0, true, -1},
        {"-0", 0, 10, "-", 0, true, 0},
        {"-5", 1, 10, "-", 0, false, 0},
        {"5", -10, -1, "", 0, false, 0},
        {"+1", 0, 10, "-", 0, false, 0},
        {"+1", 0, 10, "+", 0, true, 1},
        {"+-1", -10, 10, "-+", 0, false, 0},
        {"--1", -10, 10, "-", 0, false, 0},
        {" 1", 0, 10, "", 0, false, 0},
        {" \t\n1", 0, 10, "s", 0, true, 1},
        {"- 1", -10, 10, "-s", 0, false, 0},
        {"1 ", 0, 10, "", 0, false, 0},
        {"1 ", 0, 10, "t", 0, true, 1},
        {"1x2", 0, 100, "t", 0, true, 1},
        {"1_000", 0, 10000, "", 0, false, 0},
        {std::string("7\0", 2), 0, 10, "", 0, false, 0},
        {"\xd9\xa1", 0, 10, "t", 0, false, 0},
        {"007", 0, 10, "", 0, true, 7},
        {"007", 0, 10, "z", 0, false, 0},
        {"0", 0, 10, "z", 0, true, 0},
        {"00", 0, 10, "z", 0, false, 0},
        {"128", 0, 128, "", 3, true, 128},
        {"0128", 0, 128, "", 3, false, 0},
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, "", 0, true, LLONG_MAX},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, "", 0, false, 0},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, "-", 0, true, LLONG_MIN},
        {"-9223372036854775809", LLONG_MIN, LLONG_MAX, "-", 0, false, 0},
        {"18446744073709551626", LLONG_MIN, LLONG_MAX, "", 0, false, 0},
        {"99999999999999999999999", 0, LLONG_MAX, "t", 0, false, 0},
        {"2147483648", INT_MIN, INT_MAX, "-", 10, false, 0},
        {"-2147483648", INT_MIN, INT_MAX, "-", 10, true, INT_MIN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("\"" + row.text + "\" form \"" + row.form + "\"");
        // 42 is a marker value: a refused text must leave it untouched, so the test can tell a
        // refusal from a parse that wrote 0.
        long long value = 42;
        EXPECT_EQ(row.taken, parseDecimal(row.text, row.minimum, row.maximum, value,
                                          formOf(row.form, row.maxDigits)));
        EXPECT_EQ(row.taken ? row.value : 42, value) << "a refused text leaves the value";
    }
}

// The pid files, the service manager's variables and the port argument read numbers the way a
// C decimal conversion does, within fifteen digits.
TEST(SystemReads, DecimalConversionOfPidFilesAndArguments) {
    // Unlike the table above, these rows have no bounds or form. readDecimal takes leading spaces,
    // a '+' or '-' sign and any trailing text on its own.
    struct Row {
        std::string text;
        bool taken;
        long long value;
    };
    // Both sixteen-digit texts are refused, even "0000000000000001", whose value is 1. The limit
    // counts leading zeros as digits, so fifteen digits is the most taken.
    const std::vector<Row> rows = {
        {"4242\n", true, 4242},
        {"  -17 and more", true, -17},
        {"+9", true, 9},
        {"999999999999999", true, 999999999999999},
        {"0000000000000001", false, 0},
        {"1000000000000000", false, 0},
        {"x1", false, 0},
        {"", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("\"" + row.text + "\"");
        long long value = 0;
        EXPECT_EQ(row.taken, readDecimal(row.text, value));
        // The value is checked only for taken texts; this test makes no claim about what a refusal
        // leaves.
        if (row.taken) {
            EXPECT_EQ(row.value, value);
        }
    }
}

TEST(SystemReads, WholeFilesWithinALimit) {
    TempDir dir;
    // All bytes are 'q', so the first limit bytes of this file equal large.substr(1). The "several
    // reads, one over" row depends on that.
    const std::string large(200001, 'q');
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("three"), "abc");
    writeFile(dir.file("large"), large);
    ASSERT_EQ(0, ::symlink(dir.file("three").c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, ::mkdir(dir.file("directory").c_str(), 0700));
    struct Row {
        std::string name;
        std::string path;
        std::size_t limit;
        int openFlags;
        FileRead result;
        std::string text;
        int error;
    };
    // TooLarge keeps exactly the first limit bytes: "three" at limit 2 gives "ab", and at limit 0
    // gives "". /dev/zero never ends, so it is always TooLarge with limit zero bytes. Unreadable
    // leaves the text empty and puts errno in error: ENOENT, EISDIR, or ELOOP when O_NOFOLLOW
    // meets the link.
    const std::vector<Row> rows = {
        {"an empty file", dir.file("empty"), 0, 0, FileRead::Whole, "", 0},
        {"a file of the limit", dir.file("three"), 3, 0, FileRead::Whole, "abc", 0},
        {"a file one byte over", dir.file("three"), 2, 0, FileRead::TooLarge, "ab", 0},
        {"any byte over no room", dir.file("three"), 0, 0, FileRead::TooLarge, "", 0},
        {"a file of several reads", dir.file("large"), large.size(), 0, FileRead::Whole, large, 0},
        {"several reads, one over", dir.file("large"), large.size() - 1, 0, FileRead::TooLarge,
         large.substr(1), 0},
        {"an endless device", "/dev/zero", 100000, 0, FileRead::TooLarge, std::string(100000, '\0'),
         0},
        {"no such file", dir.file("missing"), 10, 0, FileRead::Unreadable, "", ENOENT},
        {"a directory", dir.file("directory"), 10, 0, FileRead::Unreadable, "", EISDIR},
        {"a link followed", dir.file("link"), 10, 0, FileRead::Whole, "abc", 0},
        {"a link refused", dir.file("link"), 10, O_NOFOLLOW, FileRead::Unreadable, "", ELOOP},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // "left over" checks that every result replaces the text rather than appending to it,
        // including Unreadable, where the expected text is "".
        std::string text = "left over";
        int error = 0;
        EXPECT_EQ(row.result, readFileBounded(row.path, row.limit, text, error, row.openFlags));
        // Sizes are compared first and the texts through EXPECT_TRUE, so a failure on the
        // 200001-byte rows does not print both whole strings.
        EXPECT_EQ(row.text.size(), text.size());
        EXPECT_TRUE(row.text == text);
        EXPECT_EQ(row.error, error);
    }
}

// A pipe whose writer never ends is read up to the limit, and a descriptor's read starts at its
// offset and leaves it open.
TEST(SystemReads, DescriptorsReadFromTheirOffset) {
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    ASSERT_EQ(8, ::write(ends[1], "abcdefgh", 8));
    std::string text;
    int error = 0;
    // The write end is still open, so no end of file can come. The read returns once it has taken
    // one byte past the limit of 5.
    EXPECT_EQ(FileRead::TooLarge, readBounded(ends[0], 5, text, error));
    EXPECT_EQ("abcde", text);
    ::close(ends[1]);
    // The byte read past the limit is gone; the rest follows.
    EXPECT_EQ(FileRead::Whole, readBounded(ends[0], 5, text, error));
    // The text is replaced, not appended to. After the writer closes, the three bytes left end in
    // end of file, which is within the limit.
    EXPECT_EQ("gh", text);
    ::close(ends[0]);
    // ends[0] is closed now, so the read fails with EBADF reported in error.
    EXPECT_EQ(FileRead::Unreadable, readBounded(ends[0], 5, text, error));
    EXPECT_EQ(EBADF, error);
}

// The descriptors this process holds as /proc shows them, by number and by link text.
std::map<int, std::string> descriptorsOf(long long pid) {
    // The callback returns true so that the walk goes on over every descriptor. The walk's own
    // result must be true for a process that exists.
    std::map<int, std::string> held;
    EXPECT_TRUE(forEachDescriptor(pid, [&held](int fd, const std::string& target) {
        held[fd] = target;
        return true;
    }));
    return held;
}

TEST(SystemReads, DescriptorsOfAProcess) {
    TempDir dir;
    writeFile(dir.file("held"), "x");
    const int file = ::open(dir.file("held").c_str(), O_RDONLY | O_CLOEXEC);
    const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(unixSocket, 0);
    // fstat gives the socket's inode, which appears in the /proc link text as "socket:[inode]".
    struct stat info {};
    ASSERT_EQ(0, ::fstat(unixSocket, &info));

    const std::map<int, std::string> own = descriptorsOf(0);
    ASSERT_EQ(1u, own.count(file));
    EXPECT_EQ(dir.file("held"), own.at(file));
    ASSERT_EQ(1u, own.count(unixSocket));
    EXPECT_EQ("socket:[" + std::to_string(info.st_ino) + "]", own.at(unixSocket));
    // F_GETFD returns -1 for a closed descriptor. A listed descriptor that is already closed, such
    // as the one the walk itself opened to read the directory, fails this check.
    for (const auto& [fd, target] : own) {
        SCOPED_TRACE(std::to_string(fd) + " -> " + target);
        EXPECT_NE(-1, ::fcntl(fd, F_GETFD)) << "only descriptors the process still holds, not "
                                               "the walk's own";
    }
    // The map for pid 0 must equal the one for getpid(), so 0 reads this process.
    EXPECT_EQ(own, descriptorsOf(::getpid()));

    // Another process: a child holding its end of a pipe, read while it waits for the other.
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    const pid_t child = ::fork();
    // The child closes its copy of the write end, so its read returns 0 only once the parent
    // closes ends[1]. Until then it stays blocked and holds ends[0].
    if (child == 0) {
        ::close(ends[1]);
        char byte;
        ::_exit(::read(ends[0], &byte, 1) == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    struct stat pipeInfo {};
    ASSERT_EQ(0, ::fstat(ends[0], &pipeInfo));
    // The walk runs before the parent closes ends[1]. Closing first would let the child see end of
    // file and possibly exit before its descriptors are read.
    const std::map<int, std::string> childs = descriptorsOf(child);
    ::close(ends[0]);
    ::close(ends[1]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // fork keeps descriptor numbers, so the child holds the same pipe at ends[0]. Its link shows
    // the inode the parent's fstat gave.
    EXPECT_EQ(1u, childs.count(ends[0]));
    EXPECT_EQ("pipe:[" + std::to_string(pipeInfo.st_ino) + "]",
              childs.count(ends[0]) != 0 ? childs.at(ends[0]) : "");

    // The walk ends when asked; a process that does not exist has nothing to walk.
    int visits = 0;
    // Returning false stops the walk after the first descriptor. A stopped walk still reports
    // true.
    EXPECT_TRUE(forEachDescriptor(0, [&visits](int, const std::string&) {
        ++visits;
        return false;
    }));
    EXPECT_EQ(1, visits);
    // -1 and INT_MAX name no process, so the walk reports false.
    EXPECT_FALSE(forEachDescriptor(-1, [](int, const std::string&) { return true; }));
    EXPECT_FALSE(forEachDescriptor(INT_MAX, [](int, const std::string&) { return true; }))
        << "beyond any process id the kernel gives";
    ::close(file);
    ::close(unixSocket);
}

}  // namespace
