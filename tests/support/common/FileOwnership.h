#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

// A file's permission bits and owner, as a test gives them and finds them again.
struct FileOwnership {
    mode_t mode;
    uid_t uid;
    gid_t gid;

    std::string text() const {
        return std::to_string(mode) + " " + std::to_string(uid) + ":" + std::to_string(gid);
    }
};

// Modes and owners a host's configuration files have: each mode with another owner or group
// (65534, nobody) than the root writer.
inline std::vector<FileOwnership> foreignOwnerships() {
    return {{0640, 65534, 65534}, {0600, 0, 65534}, {0664, 65534, 0}, {0644, 0, 0}};
}

// Gives `path` the mode and owner of `ownership` (root only) and returns its inode.
inline ino_t giveOwnership(const std::string& path, const FileOwnership& ownership) {
    EXPECT_EQ(::chown(path.c_str(), ownership.uid, ownership.gid), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), ownership.mode), 0) << path;
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// Expects `path` to be another file than the inode `before` with the mode and owner of
// `ownership`.
inline void expectReplacedKeeping(const std::string& path, ino_t before,
                                  const FileOwnership& ownership) {
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0) << path;
    EXPECT_NE(after.st_ino, before) << path << " was not replaced";
    EXPECT_EQ(after.st_mode & 07777, ownership.mode) << path;
    EXPECT_EQ(after.st_uid, ownership.uid) << path;
    EXPECT_EQ(after.st_gid, ownership.gid) << path;
}

}  // namespace testsupport
