// Linked beside the daemon's own main into the daemon's test build only: its engine is a
// ScriptedEngine whose command pipe and journal lie beside the executable.
#include "ScriptedEngine.h"
#include "base/Utilities.h"
#include "requests/BackendRequestHandler.h"

namespace {

ostrel::api::AManager* createScriptedEngine() {
    return new testsupport::ScriptedEngine(getWorkDirName());
}

void releaseScriptedEngine(ostrel::api::AManager* engine) { delete engine; }

// Before main: the daemon makes its engine at the first start.
const bool installed = [] {
    engineFactory = {&createScriptedEngine, &releaseScriptedEngine};
    return true;
}();

}  // namespace
