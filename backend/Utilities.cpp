/*
 * Finds the running executable's directory and keeps two bounded log files there, each built on
 * first use by a function-local static. writeLog first flushes the counts held back for
 * rate-limited lines, so those counts land before the new line. readDecimal reads an optional sign
 * and digits, capped at 15 digits.
 */
#include "Utilities.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "LogFile.h"

const char* const ovpnBinary = "/veskbinary";
const char* const workDirectory = "/out";
const char* const obfsProxyBinary = "/shapeshifter-dispatcher";
const char* const obfsOutputDirectory = "/state";

namespace {

// The daemon's own log, its lines stamped with their time, and OpenVPN's lines as they came.
LogFile& daemonLog() {
    // The path is fixed at the first call: getWorkDirName runs once here, and later lines keep
    // going to that directory.
    static LogFile log(getWorkDirName() + "/zavo.log", kLogBoundBytes, true);
    return log;
}

LogFile& openVpnLog() {
    static LogFile log(getWorkDirName() + "/zavo_ovpn.log", kLogBoundBytes, false);
    return log;
}

RepeatedLines& repeatedLines() {
    static RepeatedLines lines(daemonLog());
    return lines;
}

}  // namespace

std::string directoryOf(const std::string& executable) {
    const auto separator = executable.find_last_of("/\\");
    return separator == std::string::npos ? executable : executable.substr(0, separator);
}

std::string getWorkDirName() {
    std::string result = "./";
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    // A link text that fills the whole buffer may have been cut, so it counts as a failure; the
    // fallback "./" then reaches directoryOf, which finds the separator at index 1 and returns
    // ".".
    if (length > 0 && static_cast<size_t>(length) < sizeof(buffer)) {
        result.assign(buffer, static_cast<size_t>(length));
    }
    return directoryOf(result);
}

std::string getAppDataDirName() { return std::string("./") + "/fenwarp"; }

void writeLog(std::string text) {
    // Held counts are written before this line, so the log keeps the order in which things
    // happened.
    repeatedLines().flush();
    daemonLog().write(text);
}

void writeRepeatedLog(const std::string& key, const std::string& text) {
    repeatedLines().write(key, text);
}

void flushRepeatedLog() { repeatedLines().flush(true); }

void writeOvpnLog(std::string text) { openVpnLog().write(text); }

void traceDebug(const std::string&) {}

void printStack() {}

bool readDecimal(const std::string& text, long long& value) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    long long result = 0;
    size_t digits = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        // At most 15 digits keeps result below 10^15, far inside long long, so the multiplication
        // never overflows; "  -42x" gives -42.
        if (++digits > 15) {
            return false;
        }
        result = result * 10 + (text[at] - '0');
    }
    if (digits == 0) {
        return false;
    }
    value = negative ? -result : result;
    return true;
}
