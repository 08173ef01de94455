#pragma once

#include <string>

// Paths below the daemon's own directory and the daemon's two plain log files. Every function
// here may be called from any thread at any time; none takes a lock, none throws, and the
// writers block only for one append to a local file.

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

// Reads `text` like a decimal conversion: leading white space, one sign, the digits up to the
// first other character. False when there is no digit or the value needs more than 15 digits.
bool readDecimal(const std::string& text, long long& value);
