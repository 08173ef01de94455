/*
 * Accepts only the three values the enumeration names and casts them unchanged. Any other integer
 * throws: 3, for example, yields an invalid_argument that names 3 and the valid choices.
 */
#include "api/bridges/LoggerLevel.h"

#include <stdexcept>
#include <string>

namespace ostrel {
namespace bridges {

api::ALogger::PriorityLevels loggerLevel(int level) {
    switch (level) {
        case api::ALogger::Error:
        case api::ALogger::Info:
        case api::ALogger::Debug:
            return static_cast<api::ALogger::PriorityLevels>(level);
        default:
            throw std::invalid_argument("The logger level " + std::to_string(level) +
                                        " is not one of 0 (error), 1 (info) and 2 (debug)");
    }
}

}  // namespace bridges
}  // namespace ostrel
