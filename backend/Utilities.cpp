#include "Utilities.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

const char* const ovpnBinary = "/veskbinary";
const char* const workDirectory = "/out";
const char* const obfsProxyBinary = "/shapeshifter-dispatcher";
const char* const obfsOutputDirectory = "/state";

namespace {

void appendLine(const char* fileName, const std::string& text) {
    try {
        std::string line(text.c_str());  // the text ends at its first zero byte
        line += '\n';
        const std::string path = getWorkDirName() + fileName;
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        // One write per line, so lines from different threads never interleave.
        const ssize_t written = ::write(fd, line.data(), line.size());
        (void)written;
        ::close(fd);
    } catch (...) {
        // A log line is never worth stopping the daemon for.
    }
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

void writeLog(std::string text) { appendLine("/zavo.log", text); }

void writeOvpnLog(std::string text) { appendLine("/zavo_ovpn.log", text); }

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
