#pragma once

#include <string>

#include "BasicLogger.h"
#include "api/ALogger.h"

namespace ostrel {
namespace management {

struct EngineLogTraits {
    static log4cpp::Category& root();
    static log4cpp::Category& category(const std::string& name);
    // Creates a missing directory (one level, mode 0755); an existing one is left as it is.
    static bool makeDirectory(const std::string& path, std::string& directory);
};

// The engine library's logger, reached through api::ALogger::instance().
class Logger : public utility::BasicLogger<api::ALogger, EngineLogTraits> {};

}  // namespace management
}  // namespace ostrel
