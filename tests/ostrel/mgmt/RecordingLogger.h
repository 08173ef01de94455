#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/ALogger.h"

namespace mgmttest {

// Takes the engine logger's place while it lives and keeps every line written to it.
class RecordingLogger : public ostrel::api::ALogger {
public:
    struct Line {
        std::string level;  // "info", "debug" or "error"
        std::string category;
        std::string message;
    };

    RecordingLogger();
    ~RecordingLogger() override;

    void init(PriorityLevels, std::string) override {}
    void info(std::string& category, std::string& message) override;
    void debug(std::string& category, std::string& message) override;
    void error(std::string& category, std::string& message) override;
    void error(std::string& category, std::string& message, int code) override;

    std::vector<Line> lines() const;
    // Lines whose message equals `message` (any level when `level` is empty).
    size_t count(const std::string& message, const std::string& level = "") const;
    // True when some line's message holds `part`.
    bool anyHolds(const std::string& part) const;
    std::string dump() const;

private:
    void record(const char* level, const std::string& category, const std::string& message);

    ostrel::api::ALogger* previous;
    mutable std::mutex mutex;
    std::vector<Line> recorded;
};

}  // namespace mgmttest
