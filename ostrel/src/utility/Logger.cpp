/*
 * Installs the engine's process-wide logger during static initialisation and supplies the traits
 * that point BasicLogger at log4cpp's root hierarchy and make the log file's directory.
 */
#include "utility/Logger.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>

namespace ostrel {
namespace api {
ALogger* ALogger::_instance = new management::Logger();
}

namespace management {

log4cpp::Category& EngineLogTraits::root() { return log4cpp::Category::getRoot(); }

log4cpp::Category& EngineLogTraits::category(const std::string& name) {
    return log4cpp::Category::getInstance(name);
}

bool EngineLogTraits::makeDirectory(const std::string& path, std::string& directory) {
    namespace fs = boost::filesystem;
    const fs::path dir = fs::path(path).parent_path();
    directory = dir.string();

    boost::system::error_code ec;
    if (fs::exists(dir, ec)) {
        return true;
    }
    // Not writable by group or others: the engine writes OpenVPN's configuration here too.
    if (!fs::create_directory(dir, ec) || ec) {
        return false;
    }
    ::chmod(directory.c_str(), 0755);
    return true;
}

}  // namespace management
}  // namespace ostrel
