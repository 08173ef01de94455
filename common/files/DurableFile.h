#pragma once

// Replacing a file so that a crash or a power cut at any instant leaves either its old or its
// new content, never a part of either, and so that a write that fails says why. Compiled into
// each of its users (the network library and the daemon); holds no state; any thread.

#include <sys/types.h>

#include <string>

namespace durable {

// The mode and owner the new content gets.
struct FileMode {
    // The new file's permission bits.
    mode_t mode = 0600;
    // An existing file's mode and owner are kept instead of `mode`.
    bool keepExisting = false;
    // A file made anew gets `mode` less the process's creation mask, like a plain open().
    bool lessUmask = false;
};

// Replaces the file at `path` with `content`: a new file beside it (same directory, created
// exclusively, never through a link, private until it has its mode), written whole and flushed,
// is renamed over `path`, and the directory is flushed. `path` itself is not followed: a link
// there is replaced by the file. 0 on success; otherwise the error number of the step that
// failed and `reason` (replaced) names the step and the system's text ("cannot write ...: No
// space left on device"); the new file is then removed, and `path` keeps its old content unless
// only the final flush of the directory failed.
int replaceFile(const std::string& path, const std::string& content, const FileMode& mode,
                std::string& reason);

// Removes the file at `path` (a missing one counts as removed) and flushes the directory. 0 or
// the error number, with `reason` as replaceFile gives it.
int removeFile(const std::string& path, std::string& reason);

// Removes the new files that replaceFile left beside `path` when the process writing them was
// ended before it could rename or remove them. Only for a caller that knows no write of `path`
// runs (a lock); the number of files removed.
int removeLeftovers(const std::string& path);

}  // namespace durable
