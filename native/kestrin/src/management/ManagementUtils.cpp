#include "management/ManagementUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "DurableFile.h"
#include "utils/ALogger.h"

namespace {

const std::string cCommentAdd = "<add>";
const std::string cCommentRemove = "<rem>";
const std::string cNoEditWarning = " # AUTOMATICALLY GENERATED: DO NOT EDIT OR REMOVE THIS LINE";

const char* const kCategory = "utils::setCostomInfo";

std::string addTag(const std::string& owner, const std::string& id) {
    return " # " + owner + cCommentAdd + "@" + id + cNoEditWarning;
}

std::string removeTag(const std::string& owner, const std::string& id) {
    return " # " + owner + cCommentRemove + "@" + id + cNoEditWarning;
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Lines end at a line feed, which they do not hold; a last line without one counts too.
std::vector<std::string> splitLines(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool startsWithHash(const std::string& line) { return !line.empty() && line[0] == '#'; }

// Where the file at `path` really is: a link is resolved, so that replacing keeps the link.
bool resolveTarget(const std::string& path, std::string& target, std::string& error) {
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        target = path;
        return true;
    }
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        error = systemError("cannot resolve the link " + path);
        return false;
    }
    target = resolved;
    return true;
}

}  // namespace

bool isNumericAddress(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

bool readWholeFile(const std::string& path, std::string& content, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = systemError("cannot open " + path);
        return false;
    }
    std::string read;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = systemError("cannot read " + path);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        read.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    content.swap(read);
    return true;
}

bool replaceFileContent(const std::string& path, const std::string& content, std::string& error) {
    std::string target;
    if (!resolveTarget(path, target, error)) {
        return false;
    }
    // An existing file keeps its mode and owner; a new one is made as open() would make it.
    return durable::replaceFile(target, content, {0666, true, true}, error) == 0;
}

bool isFileAccessible(const std::string& path, std::string& error) {
    if (::getuid() != 0) {
        error = "ERROR: elevated privileges are required";
        return false;
    }
    if (::access(path.c_str(), F_OK) != 0) {
        error = "ERROR: File " + path + " does not exist";
        return false;
    }
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & S_IRUSR) == 0 ||
        (status.st_mode & S_IWUSR) == 0) {
        error = "ERROR: you have no read and write permissions for file " + path;
        return false;
    }
    return true;
}

bool setCustomInfo(const std::string& path, std::string owner, std::string id,
                   std::vector<std::string> values) {
    std::string error;
    if (!isFileAccessible(path, error)) {
        ALogger::instance()->error(kCategory, error);
        return false;
    }
    const std::string failure = "Setting entry to " + path + " failed: ";
    for (const std::string& value : values) {
        // Anything but a bare address could smuggle further lines into the resolver file.
        if (!isNumericAddress(value)) {
            ALogger::instance()->error(kCategory,
                                       failure + "a DNS server is not a numeric IP address");
            return false;
        }
    }

    const std::string prefix = "nameserver ";
    const std::string added = addTag(owner, id);
    const std::string removed = removeTag(owner, id);
    std::vector<std::string> pending;
    for (const std::string& value : values) {
        pending.push_back(prefix + value + added);
    }

    std::string content;
    if (!readWholeFile(path, content, error)) {
        ALogger::instance()->error(kCategory, failure + error);
        return false;
    }
    std::string body;
    for (std::string& line : splitLines(content)) {
        if (!startsWithHash(line) && line.find(added) == std::string::npos) {
            line = "#" + line + removed;
        }
        for (auto entry = pending.begin(); entry != pending.end(); ++entry) {
            if (*entry == line) {
                pending.erase(entry);
                break;
            }
        }
        body += line + "\n";
    }

    std::string result;
    for (const std::string& entry : pending) {
        result += entry + "\n";
    }
    result += body;
    if (!replaceFileContent(path, result, error)) {
        ALogger::instance()->error(kCategory, failure + error);
        return false;
    }
    return true;
}

bool removeCustomInfo(const std::string& path, std::string owner, std::string id) {
    std::string error;
    if (!isFileAccessible(path, error)) {
        ALogger::instance()->error(kCategory, error);
        return false;
    }
    const std::string failure = "Removing entry from " + path + " failed: ";
    const std::string added = addTag(owner, id);
    const std::string removed = removeTag(owner, id);

    std::string content;
    if (!readWholeFile(path, content, error)) {
        ALogger::instance()->error(kCategory, failure + error);
        return false;
    }
    std::string body;
    for (const std::string& line : splitLines(content)) {
        if (line.find(added) != std::string::npos) {
            continue;
        }
        const std::size_t tag = line.find(removed);
        if (startsWithHash(line) && tag != std::string::npos) {
            body += line.substr(1, tag - 1) + "\n";
        } else {
            body += line + "\n";
        }
    }
    if (!replaceFileContent(path, body, error)) {
        ALogger::instance()->error(kCategory, failure + error);
        return false;
    }
    return true;
}

int random_char() {
    std::random_device device("/dev/urandom");
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> byte(0, 255);
    return byte(generator);
}

std::string generate_hex(unsigned int count) {
    std::string hex;
    for (unsigned int i = 0; i < count; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(random_char()));
        hex += digits;
    }
    return hex;
}
