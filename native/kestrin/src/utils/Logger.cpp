#include "utils/Logger.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <log4cpp/HierarchyMaintainer.hh>
#include <vector>

ALogger* ALogger::_instance = new Logger();

namespace {
// Never destroyed, like the logger that writes into it.
log4cpp::HierarchyMaintainer& hierarchy() {
    static log4cpp::HierarchyMaintainer* maintainer = new log4cpp::HierarchyMaintainer();
    return *maintainer;
}
}  // namespace

log4cpp::Category& KestrinLogTraits::root() { return hierarchy().getInstance(""); }

log4cpp::Category& KestrinLogTraits::category(const std::string& name) {
    return hierarchy().getInstance(name);
}

bool KestrinLogTraits::makeDirectory(const std::string& path, std::string& directory) {
    const std::string::size_type slash = path.rfind('/');
    directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (Logger::dirExists(directory)) {
        return true;
    }

    // Walk up to the nearest existing directory, remembering the missing parts.
    std::string remaining = directory;
    std::vector<std::string> missing;
    std::string::size_type cut;
    while ((cut = remaining.rfind('/')) != std::string::npos) {
        missing.push_back(remaining.substr(cut + 1));
        remaining.erase(cut);
        if (Logger::dirExists(remaining)) {
            break;
        }
    }

    // Walk down again, creating each missing level, and stop at the first failure.
    bool created = false;
    for (auto part = missing.rbegin(); part != missing.rend(); ++part) {
        remaining += "/" + *part;
        created = ::mkdir(remaining.c_str(), 0777) == 0;
        if (!created) {
            break;
        }
    }
    return created;
}

bool Logger::dirExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
