#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// The daemon's plain log files, bounded so that no stream of lines fills the daemon's disk.
//
// Each line is appended through a descriptor opened by path for that line, so a log rotator
// that renames the file is followed at once. A file that has reached its bound is renamed to
// NAME.1 (replacing an older NAME.1) and begun anew, so a log takes at most twice its bound. No
// line is written while the file system has less than kLogFloorBytes left for users other than
// root: the logs never take the space the file system keeps for root, nor the last of the
// space the journal of host changes may need. A line that cannot be written is dropped, and
// never stops the daemon.
constexpr off_t kLogBoundBytes = 1024 * 1024;
constexpr unsigned long long kLogFloorBytes = 1024 * 1024;

class LogFile {
public:
    // The log at `path` (resolved again for each line), each line preceded by the wall-clock
    // time (UTC, "2026-12-14T00:31:05.120Z ") when `stamped`.
    LogFile(std::string path, off_t bound, bool stamped);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends `text` and a line feed, as one write. Any thread.
    void write(const std::string& text);
    const std::string& path() const { return filePath; }

private:
    const std::string filePath;
    const off_t bound;
    const bool stamped;
    std::mutex mutex;  // one rotation at a time
};

// The time `when` as the logs write it: "2026-12-14T00:31:05.120Z".
std::string logTime(std::chrono::system_clock::time_point when);

// Lines that other users can make the daemon write (a refused request, a connection closed),
// written at most once per kRepeatInterval for each key (a cause and a user): the first at once,
// the repeats within the interval counted, and their count written with the next one after it,
// or with any line of the log once the interval has passed ("... (and 311 more like it since
// 2026-12-14T00:31:05.120Z)"). So one user makes the daemon write at most a line per key per
// interval, whatever it sends. Thread-safe.
class RepeatedLines {
public:
    static constexpr std::chrono::seconds kRepeatInterval{10};

    explicit RepeatedLines(LogFile& log) : log(log) {}

    // Writes `text` now, or counts it when a line of `key` was written less than the interval
    // ago.
    void write(const std::string& key, const std::string& text);
    // Writes the counts whose interval has passed; every count when `all` (the daemon ends).
    void flush(bool all = false);

private:
    struct Repeats {
        std::chrono::steady_clock::time_point written;  // the last line of the key
        std::chrono::system_clock::time_point since;    // the first repeat not written
        unsigned long long count = 0;                   // repeats not written
        std::string text;                               // the latest repeat
    };
    // mutex held.
    void flushDue(std::chrono::steady_clock::time_point now, bool all = false);

    LogFile& log;
    std::mutex mutex;
    std::map<std::string, Repeats> keys;
};
