#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Paths below the daemon's own directory, the daemon's two plain log files, and the one reader
// each of what the system and other programs give the daemon: decimal numbers, whole files and
// a process's descriptors. Every function here may be called from any thread at any time; none
// takes a lock, none throws, and the writers block only for one append to a local file.

// Fixed names below the work directory; each begins with "/".
extern const char* const ovpnBinary;           // "/veskbinary"
extern const char* const workDirectory;        // "/out"
extern const char* const obfsProxyBinary;      // "/shapeshifter-dispatcher"
extern const char* const obfsOutputDirectory;  // "/state"

// The directory of the running executable (from /proc/self/exe), without a trailing
// separator; "." when the path cannot be read. Computed again on every call.
std::string getWorkDirName();
// "./" + "/fenwarp"; kept for the front end's layout, unused by the daemon.
std::string getAppDataDirName();

// Append `text` (up to its first zero byte) and a line feed to "zavo.log" (after the line's time)
// / "zavo_ovpn.log" (as it is) in the work directory, as one write; each file is bounded
// (LogFile.h). A file that cannot be written is skipped silently.
void writeLog(std::string text);
void writeOvpnLog(std::string text);
// A line of "zavo.log" that another user can cause again and again (a refused request): written
// at most once per interval for its `key` (the cause and the user, without the parts that vary),
// the repeats counted (RepeatedLines, LogFile.h).
void writeRepeatedLog(const std::string& key, const std::string& text);
// Writes the counts of repeated lines not yet written (the daemon ends).
void flushRepeatedLog();

// Diagnostic hooks of the daemon: both discard what they are given.
void traceDebug(const std::string& text);
void printStack();

// The path of `executable` without its last component ("/" or "\"); the path itself when it
// has no separator.
std::string directoryOf(const std::string& executable);

// What parseDecimal takes besides the digits; by default nothing else.
struct DecimalForm {
    bool minus = false;         // one '-' before the digits
    bool plus = false;          // one '+' before the digits
    bool leadingSpace = false;  // white space before the sign and the digits
    bool trailingText = false;  // anything after the digits, which ends the number
    bool leadingZero = true;    // false: a number of more than one digit never begins with '0'
    std::size_t maxDigits = 0;  // at most this many digits, leading zeros counted; 0: any count
};

// The decimal number `text` when it lies in [minimum, maximum]; false, `value` untouched, for
// text without a digit, with a character `form` does not take, with too many digits, or with a
// value outside the bounds (one beyond the range of long long included).
bool parseDecimal(std::string_view text, long long minimum, long long maximum, long long& value,
                  const DecimalForm& form = {});

// Reads `text` like a decimal conversion: leading white space, one sign, the digits up to the
// first other character. False when there is no digit or the value needs more than 15 digits.
bool readDecimal(const std::string& text, long long& value);

// How a bounded read of a whole file ended.
enum class FileRead {
    Whole,       // the file's whole content
    TooLarge,    // the file holds more than the limit: the text is its first `limit` bytes
    Unreadable,  // it could not be opened or read: `error` says why, the text is what came before
};

// Reads from the descriptor `fd` (from its offset, to its end) into `text` (replaced), at most
// `limit` bytes, so that a huge or endless file (a pipe, a device) cannot make the daemon read
// without bound. A read that is interrupted by a signal is tried again. `error` is set to the
// error number when the result is Unreadable. `fd` stays open.
FileRead readBounded(int fd, std::size_t limit, std::string& text, int& error);
// readBounded on the file at `path`, opened read-only and close-on-exec (no program the daemon
// starts inherits it) with `openFlags` added (O_NOFOLLOW, O_NONBLOCK); Unreadable also when it
// cannot be opened.
FileRead readFileBounded(const std::string& path, std::size_t limit, std::string& text, int& error,
                         int openFlags = 0);

// Calls `visit` with each descriptor process `pid` holds (0: the daemon itself) and what it
// refers to as /proc/PID/fd shows it ("/dev/net/tun", "socket:[1234]", a path), until `visit`
// returns false. The directory is opened without following a link in its last part and each
// entry read with readlinkat (the link text itself, never what it points to); entries whose name
// is no descriptor number, that close while the walk runs, or whose text is longer than PATH_MAX
// are passed over, and so is the walk's own descriptor in the daemon's process. False when the
// process's descriptors cannot be read (no such process, no right to).
bool forEachDescriptor(long long pid,
                       const std::function<bool(int fd, const std::string& target)>& visit);
