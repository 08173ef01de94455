// The durable replacement of a file: what the new file is (content, mode, owner, never through a
// link), and that a failed write says why, leaves the old file and no new file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "DurableFile.h"
#include "FileSystemConditions.h"
#include "IsolatedNamespace.h"
#include "Shell.h"

using namespace testsupport;

namespace {

// Uses lstat, so a link at the path is described as a link and not as what it points to. On
// failure the zeroed stat is returned after a failed expectation that names the path.
struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
    return info;
}

// replaceFile returns 0 on success. Without a second option, the mode asked is applied even to a
// file that already exists: the second write changes 0600 to 0640.
TEST(DurableFile, ReplacesTheContentWholeWithTheModeAsked) {
    TempDir dir{"durable"};
    const std::string path = dir.file("target");
    std::string reason;
    ASSERT_EQ(0, durable::replaceFile(path, "first\n", {0600}, reason)) << reason;
    EXPECT_EQ("first\n", readFile(path));
    EXPECT_EQ(0600u, statOf(path).st_mode & 07777);
    ASSERT_EQ(0, durable::replaceFile(path, "", {0640}, reason)) << reason;
    EXPECT_EQ("", readFile(path)) << "an empty content is a content";
    EXPECT_EQ(0640u, statOf(path).st_mode & 07777);
    // Only "target" is left, so each replacement removes its temporary file.
    EXPECT_EQ(std::set<std::string>{"target"}, namesIn(dir.path()));
}

TEST(DurableFile, KeepsAnExistingFilesModeAndOwner) {
    TempDir dir{"durable"};
    const std::string path = dir.file("target");
    writeFile(path, "old\n", 0640);
    ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0604));
    // A different inode afterwards shows the content went into a new file renamed over the old
    // one, not into the old file in place.
    const ino_t before = statOf(path).st_ino;
    std::string reason;
    // The true second option keeps the existing file's mode and owner instead of the 0600 asked.
    ASSERT_EQ(0, durable::replaceFile(path, "new\n", {0600, true}, reason)) << reason;
    const struct stat after = statOf(path);
    EXPECT_EQ("new\n", readFile(path));
    EXPECT_NE(before, after.st_ino) << "a new file took the old one's place";
    EXPECT_EQ(0604u, after.st_mode & 07777);
    EXPECT_EQ(65534u, after.st_uid);
    EXPECT_EQ(65534u, after.st_gid);
}

TEST(DurableFile, ANewFileTakesTheModeAskedOrTheCreationMask) {
    TempDir dir{"durable"};
    std::string reason;
    ASSERT_EQ(0, durable::replaceFile(dir.file("kept"), "x", {0644, true}, reason)) << reason;
    EXPECT_EQ(0644u, statOf(dir.file("kept")).st_mode & 07777) << "nothing to keep: the mode";
    // umask returns the old mask, which is restored right after. With the third option set, the
    // mode is 0666 & ~027 = 0640.
    const mode_t mask = ::umask(027);
    const int made = durable::replaceFile(dir.file("masked"), "x", {0666, true, true}, reason);
    ::umask(mask);
    ASSERT_EQ(0, made) << reason;
    EXPECT_EQ(0640u, statOf(dir.file("masked")).st_mode & 07777);
}

TEST(DurableFile, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir{"durable"};
    const std::string elsewhere = dir.file("elsewhere");
    writeFile(elsewhere, "not to be written\n");
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), dir.file("target").c_str()));
    std::string reason;
    ASSERT_EQ(0, durable::replaceFile(dir.file("target"), "new\n", {0600, true}, reason)) << reason;
    EXPECT_EQ("not to be written\n", readFile(elsewhere));
    // statOf uses lstat, so S_ISREG shows the link itself was replaced by a regular file.
    EXPECT_TRUE(S_ISREG(statOf(dir.file("target")).st_mode));
    EXPECT_EQ("new\n", readFile(dir.file("target")));
}

TEST(DurableFile, AMissingDirectoryIsReportedWithItsReason) {
    TempDir dir{"durable"};
    std::string reason;
    // The error number comes back as the result. The reason names both the system's error text and
    // the missing directory.
    EXPECT_EQ(ENOENT, durable::replaceFile(dir.file("none/target"), "x", {0600}, reason));
    EXPECT_NE(std::string::npos, reason.find(std::strerror(ENOENT))) << reason;
    EXPECT_NE(std::string::npos, reason.find(dir.file("none"))) << reason;
}

class DurableFileFails : public ::testing::TestWithParam<Condition> {};

// Each case runs in an isolated namespace on a 64k tmpfs that bring puts into the condition.
// contentOf and namesIn are taken after bring, because DirectoryAtTarget changes what stands at
// the path.
TEST_P(DurableFileFails, ReportsWhyAndLeavesTheOldFileAndNoNewOne) {
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        const std::string directory = ns.scratchFile("fs");
        runOrFail("mkdir " + shellQuote(directory));
        ns.mountTmpfs(directory, "mode=0755,size=64k");
        const std::string path = directory + "/target";
        writeFile(path, "old content\n", 0600);
        bring(GetParam(), directory, path);
        const std::string before = contentOf(path);
        const std::set<std::string> names = namesIn(directory);

        std::string reason;
        const int error = durable::replaceFile(path, std::string(8192, 'n'), {0600, true}, reason);
        EXPECT_NE(0, error);
        EXPECT_NE(std::string::npos, reason.find(errorTextOf(GetParam()))) << reason;
        EXPECT_EQ(before, contentOf(path));
        EXPECT_EQ(names, namesIn(directory)) << "no new file is left";
        if (GetParam() != Condition::DirectoryAtTarget) {
            EXPECT_EQ("old content\n", before);
        }
        runOrFail("umount " + shellQuote(directory));
    });
}

INSTANTIATE_TEST_SUITE_P(Table, DurableFileFails,
                         ::testing::Values(Condition::Full, Condition::ReadOnly,
                                           Condition::DirectoryAtTarget),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// removeFile returns 0 for a file that is already gone. A directory gives EISDIR, and the reason
// carries its text.
TEST(DurableFile, RemovesAFileAndCountsAMissingOneAsRemoved) {
    TempDir dir{"durable"};
    writeFile(dir.file("target"), "x");
    std::string reason;
    EXPECT_EQ(0, durable::removeFile(dir.file("target"), reason)) << reason;
    EXPECT_NE(0, ::access(dir.file("target").c_str(), F_OK));
    EXPECT_EQ(0, durable::removeFile(dir.file("target"), reason)) << reason;
    runOrFail("mkdir " + shellQuote(dir.file("directory")));
    EXPECT_EQ(EISDIR, durable::removeFile(dir.file("directory"), reason));
    EXPECT_NE(std::string::npos, reason.find(std::strerror(EISDIR))) << reason;
}

TEST(DurableFile, RemovesOnlyTheLeftoversOfItsOwnFile) {
    TempDir dir{"durable"};
    for (const char* name :
         {"target", ".target.new-1-0", ".target.new-99-7", ".other.new-1-0", "target.new"}) {
        writeFile(dir.file(name), "x");
    }
    // Only names of the form ".target.new-…" count as this file's leftovers. ".other.new-1-0" and
    // "target.new", which has no leading dot, are kept, so 2 are removed.
    EXPECT_EQ(2, durable::removeLeftovers(dir.file("target")));
    EXPECT_EQ((std::set<std::string>{"target", ".other.new-1-0", "target.new"}),
              namesIn(dir.path()));
}

}  // namespace
