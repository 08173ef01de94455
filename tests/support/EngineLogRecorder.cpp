/*
 * Records every line the engine logs while installed as the global ALogger instance, and puts the
 * previous logger back on destruction. All four logging calls end in record, which appends under
 * the mutex and wakes waiters; lines, count and waitFor read the same vector under that lock, so a
 * test thread can poll or block while engine threads log.
 */
#include "EngineLogRecorder.h"

namespace testsupport {

// The logger in place before is kept so the destructor can restore it; recorders nested in scope
// restore in reverse order.
EngineLogRecorder::EngineLogRecorder() : previous(ostrel::api::ALogger::_instance) {
    ostrel::api::ALogger::_instance = this;
}

EngineLogRecorder::~EngineLogRecorder() { ostrel::api::ALogger::_instance = previous; }

void EngineLogRecorder::info(std::string& category, std::string& message) {
    record(Info, category, message);
}

void EngineLogRecorder::debug(std::string& category, std::string& message) {
    record(Debug, category, message);
}

void EngineLogRecorder::error(std::string& category, std::string& message) {
    record(Error, category, message);
}

void EngineLogRecorder::error(std::string& category, std::string& message, int code) {
    // The code appends a space and the code, so "failed" with 5 is recorded as "failed 5"; the
    // caller's string changes too, being taken by reference.
    message += " " + std::to_string(code);
    record(Error, category, message);
}

void EngineLogRecorder::record(PriorityLevels level, const std::string& category,
                               const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back(Line{level, category, message});
    changed.notify_all();
}

std::vector<EngineLogRecorder::Line> EngineLogRecorder::lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

size_t EngineLogRecorder::count(PriorityLevels level, const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const Line& line : recorded) {
        n += line.level == level && line.message == message;
    }
    return n;
}

bool EngineLogRecorder::waitFor(PriorityLevels level, const std::string& message,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before any wait, so a line already recorded returns true at once;
    // false means the timeout passed without it.
    return changed.wait_for(lock, timeout, [&] {
        for (const Line& line : recorded) {
            if (line.level == level && line.message == message) return true;
        }
        return false;
    });
}

}  // namespace testsupport
