#pragma once

// Layer-internal: the stores' files. A store is one XML property-list file, replaced whole and
// durably (durable::replaceFile), and guarded by `flock` on a lock file beside it (the store file
// itself changes inode with every write). Failures are recorded with sc::detail::fail.

#include <plist/plist.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace sc::detail {

struct PlistDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Where a store's file is: set by tests, read by every session opened afterwards. Any thread.
class StoreLocation {
public:
    explicit StoreLocation(const char* path) : current(path) {}
    void set(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex);
        current = path;
    }
    std::string get() const {
        std::lock_guard<std::mutex> guard(mutex);
        return current;
    }

private:
    mutable std::mutex mutex;
    std::string current;
};

// Which file a path named when it was read; every replacement gives a new one.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    long long modifiedNs = -1;
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// `flock` on "<store>.lock", released by the destructor. One object per holder; the lock is
// per open file, so two holders in one process exclude each other as two processes do.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock for `storePath`, shared or exclusive, waiting or not (kSCStatusPrefsBusy
    // when it is held and `wait` is false). Blocks while waiting.
    bool acquire(const std::string& storePath, bool exclusive, bool wait);
    void release();
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

// Reads and parses `path` into `root` (a dictionary) and its identity. A missing file gives
// false with kSCStatusNoConfigFile; unreadable kSCStatusAccessError; not a property-list
// dictionary kSCStatusFailed.
bool readPlistFile(const std::string& path, Plist& root, FileIdentity& identity);

// The identity of `path` now; a missing file has the default identity.
FileIdentity identityOf(const std::string& path);

// Under the store's exclusive lock: removes the new files an ended writer left beside `path`, and
// replaces `path` durably (durable::replaceFile) with `root` as XML, with the mode and owner of the
// file it replaces (0644 and the writer's when there is none). On failure (a full or read-only
// file system, a directory at `path`, an owner this process may not give) the failure is recorded
// with its reason and `path` keeps its old content. `identity` receives the new file's identity.
bool writePlistFile(const std::string& path, plist_t root, FileIdentity& identity);

}  // namespace sc::detail
