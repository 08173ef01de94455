/*
 * Finds the executable's directory and keeps the daemon's two bounded logs there, the time-stamped
 * one also fed by a per-key rate limiter. It also reads outside input only within fixed bounds.
 * parseDecimal is the one number reader: DecimalForm says which extras it takes, and readDecimal
 * and forEachDescriptor both call it. readFileBounded opens a path and hands the descriptor to
 * readBounded, which never keeps more than limit bytes. forEachDescriptor walks /proc/PID/fd,
 * checks each entry name with parseDecimal and passes the link text to the visitor.
 */
#include "base/Utilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/LogFile.h"

const char* const ovpnBinary = "/veskbinary";
const char* const workDirectory = "/out";
const char* const obfsProxyBinary = "/shapeshifter-dispatcher";
const char* const obfsOutputDirectory = "/state";

namespace {

// The daemon's own log, its lines stamped with their time, and OpenVPN's lines as they came.
LogFile& daemonLog() {
    // The path is fixed at the first call; later lines keep going to that directory.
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
    if (length > 0 && static_cast<size_t>(length) < sizeof(buffer)) {
        result.assign(buffer, static_cast<size_t>(length));
    }
    return directoryOf(result);
}

std::string getAppDataDirName() { return std::string("./") + "/fenwarp"; }

void writeLog(std::string text) {
    // Held counts are written first, so they appear before the new line.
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

bool parseDecimal(std::string_view text, long long minimum, long long maximum, long long& value,
                  const DecimalForm& form) {
    size_t at = 0;
    if (form.leadingSpace) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
    }
    bool negative = false;
    if (at < text.size() && ((text[at] == '-' && form.minus) || (text[at] == '+' && form.plus))) {
        negative = text[at] == '-';
        ++at;
    }
    const size_t first = at;
    // The magnitude, counted towards the bound on its side of zero so that it never overflows.
    unsigned long long magnitude = 0;
    // limit is the largest magnitude the bound on the number's side of zero allows, and 0 when
    // that side lies wholly outside the range. For minimum LLONG_MIN, 0ull minus its unsigned
    // value gives 9223372036854775808, which no long long can hold.
    const unsigned long long limit =
        negative ? (minimum > 0 ? 0 : 0ull - static_cast<unsigned long long>(minimum))
                 : (maximum < 0 ? 0 : static_cast<unsigned long long>(maximum));
    bool beyond = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const unsigned digit = static_cast<unsigned>(text[at] - '0');
        // Digits past the limit are still consumed, so the digit count and the trailing-text check
        // see the whole number. Example: maximum 65535 and text "65536": at 6553, limit/10 is 6553
        // and the digit 6 exceeds limit%10, which is 5.
        if (magnitude > limit / 10 || (magnitude == limit / 10 && digit > limit % 10)) {
            beyond = true;
        } else {
            magnitude = magnitude * 10 + digit;
        }
    }
    const size_t digits = at - first;
    // Without trailingText even a trailing space refuses the text; without leadingZero "007" is
    // refused while "0" passes.
    if (digits == 0 || beyond || (at < text.size() && !form.trailingText) ||
        (form.maxDigits != 0 && digits > form.maxDigits) ||
        (!form.leadingZero && digits > 1 && text[first] == '0')) {
        return false;
    }
    long long result;
    if (!negative) {
        result = static_cast<long long>(magnitude);
    } else if (magnitude == 0) {
        result = 0;
    } else {
        // Subtracting one before negating keeps a magnitude of 2^63 (LLONG_MIN) inside long long.
        result = -static_cast<long long>(magnitude - 1) - 1;
    }
    // The loop bounded only one side of zero: with minimum 1024, the text "80" passes it and is
    // refused here.
    if (result < minimum || result > maximum) {
        return false;
    }
    value = result;
    return true;
}

bool readDecimal(const std::string& text, long long& value) {
    DecimalForm form;
    // With both signs, leading space and trailing text allowed, only the digit cap and the range
    // of long long can refuse a text that has a digit.
    form.minus = form.plus = form.leadingSpace = form.trailingText = true;
    form.maxDigits = 15;
    return parseDecimal(text, LLONG_MIN, LLONG_MAX, value, form);
}

FileRead readBounded(int fd, std::size_t limit, std::string& text, int& error) {
    text.clear();
    char buffer[65536];
    for (;;) {
        // One byte past the limit tells a file of exactly `limit` bytes from a larger one.
        const std::size_t room = limit - text.size();
        // Example: limit 10 and a file of 10 bytes: asking for 11 gives 10, then asking for 1
        // gives 0, so the result is Whole. With 11 bytes, the first read gives 11, 10 are kept,
        // and the result is TooLarge.
        const ssize_t got = ::read(fd, buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            return FileRead::Unreadable;
        }
        if (got == 0) {
            return FileRead::Whole;
        }
        // Only the bytes within the limit are kept, so text never holds more than limit bytes.
        text.append(buffer, std::min(static_cast<std::size_t>(got), room));
        if (static_cast<std::size_t>(got) > room) {
            return FileRead::TooLarge;
        }
    }
}

FileRead readFileBounded(const std::string& path, std::size_t limit, std::string& text, int& error,
                         int openFlags) {
    text.clear();
    // text was cleared first, so a failed open leaves it empty.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags);
    if (fd < 0) {
        error = errno;
        return FileRead::Unreadable;
    }
    const FileRead result = readBounded(fd, limit, text, error);
    ::close(fd);
    return result;
}

bool forEachDescriptor(long long pid,
                       const std::function<bool(int fd, const std::string& target)>& visit) {
    if (pid < 0) {
        return false;
    }
    // The descriptor opened for the walk shows in this process's own list and is skipped below.
    const bool own = pid == 0 || pid == ::getpid();
    const std::string path =
        "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/fd";
    const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        return false;
    }
    // After fdopendir succeeds, closedir closes the descriptor as well; it is closed by hand only
    // when fdopendir fails.
    DIR* entries = ::fdopendir(directory);
    if (entries == nullptr) {
        ::close(directory);
        return false;
    }
    char target[PATH_MAX + 1];
    while (const dirent* entry = ::readdir(entries)) {
        long long fd = 0;
        // The default form takes digits only, so "." and ".." are passed over.
        if (!parseDecimal(entry->d_name, 0, INT_MAX, fd) || (own && fd == directory)) {
            continue;
        }
        const ssize_t length = ::readlinkat(directory, entry->d_name, target, sizeof target);
        // A length of sizeof target means readlinkat may have cut the link text short.
        if (length <= 0 || static_cast<std::size_t>(length) > PATH_MAX) {
            continue;
        }
        if (!visit(static_cast<int>(fd), std::string(target, static_cast<std::size_t>(length)))) {
            break;
        }
    }
    ::closedir(entries);
    // True also when visit stopped the walk early.
    return true;
}
