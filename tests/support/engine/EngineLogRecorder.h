#pragma once

#include "LogRecorder.h"
#include "api/ALogger.h"

namespace testsupport {

// Records the engine library's log lines (`ostrel::api::ALogger`) while it lives.
using EngineLogRecorder = LogRecorder<ostrel::api::ALogger>;

}  // namespace testsupport
