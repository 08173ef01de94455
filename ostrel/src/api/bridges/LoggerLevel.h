#pragma once

#include "api/ALogger.h"

namespace ostrel {
namespace bridges {

// A host's logger level as the enumeration; throws std::invalid_argument for a value the
// enumeration lacks. Any thread; no lock.
api::ALogger::PriorityLevels loggerLevel(int level);

}  // namespace bridges
}  // namespace ostrel
