#pragma once

#include <string>

#include "LogRecorder.h"
#include "utils/ALogger.h"

namespace testsupport {

// Records the network library's log lines (the global `ALogger`) while it lives.
using KestrinLogRecorder = LogRecorder<ALogger>;

// The debug line an export of the library writes under "ROUTEMNGRLIBRARY::<name>".
inline KestrinLogRecorder::Line exportLine(const std::string& name, const std::string& message) {
    return {ALogger::Debug, "ROUTEMNGRLIBRARY::" + name, message};
}

}  // namespace testsupport
