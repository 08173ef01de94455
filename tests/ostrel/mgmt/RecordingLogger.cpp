/*
 * Installs itself as the process-wide ALogger instance while it lives and puts back the instance
 * it replaced when destroyed, so nested recorders must end in reverse order of creation. Every
 * level funnels into record, which appends a Line under the mutex. The query helpers work on the
 * copy that lines() returns.
 */
#include "RecordingLogger.h"

namespace mgmttest {

RecordingLogger::RecordingLogger() : previous(ostrel::api::ALogger::_instance) {
    ostrel::api::ALogger::_instance = this;
}

RecordingLogger::~RecordingLogger() { ostrel::api::ALogger::_instance = previous; }

void RecordingLogger::record(const char* level, const std::string& category,
                             const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back({level, category, message});
}

void RecordingLogger::info(std::string& category, std::string& message) {
    record("info", category, message);
}
void RecordingLogger::debug(std::string& category, std::string& message) {
    record("debug", category, message);
}
void RecordingLogger::error(std::string& category, std::string& message) {
    record("error", category, message);
}
void RecordingLogger::error(std::string& category, std::string& message, int code) {
    // The code is appended to the caller's own string, which is taken by non-const reference:
    // "failed" with code 5 is recorded as "failed 5", and the caller's message changes too.
    message += " " + std::to_string(code);
    record("error", category, message);
}

std::vector<RecordingLogger::Line> RecordingLogger::lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

size_t RecordingLogger::count(const std::string& message, const std::string& level) const {
    size_t n = 0;
    for (const Line& line : lines()) {
        // The match is on the whole message, not a part of it; an empty level counts lines of
        // every level.
        if (line.message == message && (level.empty() || line.level == level)) {
            ++n;
        }
    }
    return n;
}

bool RecordingLogger::anyHolds(const std::string& part) const {
    for (const Line& line : lines()) {
        if (line.message.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string RecordingLogger::dump() const {
    std::string text;
    for (const Line& line : lines()) {
        // A line reads, for example, "error net - failed 5".
        text += line.level + " " + line.category + " - " + line.message + "\n";
    }
    return text;
}

}  // namespace mgmttest
