#pragma once

#include <string>

#include "BasicLogger.h"
#include "utils/ALogger.h"

// Writes into a log4cpp hierarchy of its own, apart from the engine library's categories.
struct KestrinLogTraits {
    static log4cpp::Category& root();
    static log4cpp::Category& category(const std::string& name);
    // Creates every missing level of the file's directory.
    static bool makeDirectory(const std::string& path, std::string& directory);
};

class Logger : public ostrel::utility::BasicLogger<ALogger, KestrinLogTraits> {
public:
    // True when `path` names an existing directory.
    static bool dirExists(const std::string& path);
};
