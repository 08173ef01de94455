/*
 * Appends lines to size-bounded log files and limits lines by key. LogFile::write builds the whole
 * line first. Then, under its mutex, it opens the file by path, rotates it to NAME.1 when the line
 * would pass the bound, checks free space and appends in one write. RepeatedLines keeps, for each
 * key, when a line was last written and how many repeats were held back. Each of its writes and
 * flushes first runs flushDue, which writes the held counts whose interval has passed and forgets
 * keys that stayed quiet for a whole interval.
 */
#include "base/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>

namespace {

// Whether the file system of `fd` leaves users other than root at least the floor.
bool roomLeft(int fd) {
    struct statvfs space {};
    if (::fstatvfs(fd, &space) != 0) {
        // When the free space cannot be read, the line is still written.
        return true;
    }
    return static_cast<unsigned long long>(space.f_bavail) * space.f_frsize >= kLogFloorBytes;
}

int openLog(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::string logTime(std::chrono::system_clock::time_point when) {
    const auto sinceEpoch = when.time_since_epoch();
    const std::time_t seconds = static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03ldZ", millis < 0 ? 0 : millis);
    return std::string(text, length) + fraction;
}

LogFile::LogFile(std::string path, off_t bound, bool stamped)
    : filePath(std::move(path)), bound(bound), stamped(stamped) {}

void LogFile::write(const std::string& text) {
    try {
        std::string line;
        if (stamped) {
            line = logTime(std::chrono::system_clock::now()) + " ";
        }
        line += text.c_str();  // the text ends at its first zero byte
        line += '\n';
        std::lock_guard<std::mutex> lock(mutex);
        int fd = openLog(filePath);
        if (fd < 0) {
            return;
        }
        struct stat status {};
        // An empty file is never rotated, so a single line longer than the bound is still written.
        // Example: with a bound of 1048576, a file of 1048500 bytes and a line of 100, the total
        // of 1048600 passes the bound and the file is renamed.
        if (::fstat(fd, &status) == 0 && status.st_size > 0 &&
            status.st_size + static_cast<off_t>(line.size()) > bound) {
            ::close(fd);
            // If the rename fails, the line is dropped rather than growing the file past its
            // bound.
            if (::rename(filePath.c_str(), (filePath + ".1").c_str()) != 0) {
                return;
            }
            fd = openLog(filePath);
            if (fd < 0) {
                return;
            }
        }
        if (roomLeft(fd)) {
            // One write per line, so lines from different threads never interleave.
            [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        }
        ::close(fd);
    } catch (...) {
        // A log line is never worth stopping the daemon for.
    }
}

void RepeatedLines::write(const std::string& key, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // After this, every entry left in the map was written less than an interval ago, so a key
        // found below is always inside its interval.
        flushDue(now);
        auto found = keys.find(key);
        if (found != keys.end() && now - found->second.written < kRepeatInterval) {
            Repeats& repeats = found->second;
            // since marks the first repeat held back; later repeats only raise count and replace
            // text.
            if (repeats.count++ == 0) {
                repeats.since = std::chrono::system_clock::now();
            }
            repeats.text = text;
            return;
        }
        keys[key].written = now;
        line = text;
    }
    log.write(line);
}

void RepeatedLines::flush(bool all) {
    std::lock_guard<std::mutex> lock(mutex);
    flushDue(std::chrono::steady_clock::now(), all);
}

void RepeatedLines::flushDue(std::chrono::steady_clock::time_point now, bool all) {
    for (auto at = keys.begin(); at != keys.end();) {
        Repeats& repeats = at->second;
        // Example: a key is written at t=0 and repeats at t=2 and t=5. At t=11 the next write or
        // flush writes "text (2 times since <t=2>)" and restarts the interval. If the key then
        // stays quiet until t=21, it is erased. With all, held counts are written at once.
        if (now - repeats.written < kRepeatInterval && !(all && repeats.count > 0)) {
            ++at;
            continue;
        }
        if (repeats.count == 0) {
            at = keys.erase(at);  // quiet for a whole interval: forgotten
            continue;
        }
        log.write(repeats.text + " (" + std::to_string(repeats.count) + " times since " +
                  logTime(repeats.since) + ")");
        repeats.written = now;
        repeats.count = 0;
        ++at;
    }
}
