/*
 * Runs the callback that the subclass's watching detected, and turns a standard exception from it
 * into a debug log line.
 */
#include "utils/FileWatcher.h"

#include <exception>

#include "utils/ALogger.h"

void FileWatcher::executeEventFunc() {
    if (eventCallback == nullptr) return;
    try {
        eventCallback();
    } catch (const std::exception& error) {
        ALogger::instance()->debug(
            "FileWatcher::executeEventFunc",
            std::string("Callback function failed with error: ") + error.what());
    }
}
