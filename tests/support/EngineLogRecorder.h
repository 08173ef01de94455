#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api/ALogger.h"

namespace testsupport {

// Takes the place of the engine library's logger while it lives and records every line.
// Create it before, and destroy it after, the engine objects whose threads log.
class EngineLogRecorder : public ostrel::api::ALogger {
public:
    struct Line {
        PriorityLevels level;
        std::string category;
        std::string message;
    };

    EngineLogRecorder();
    ~EngineLogRecorder() override;
    EngineLogRecorder(const EngineLogRecorder&) = delete;
    EngineLogRecorder& operator=(const EngineLogRecorder&) = delete;

    void init(PriorityLevels, std::string) override {}
    void info(std::string& category, std::string& message) override;
    void debug(std::string& category, std::string& message) override;
    void error(std::string& category, std::string& message) override;
    void error(std::string& category, std::string& message, int code) override;

    std::vector<Line> lines() const;
    // How many lines of `level` carry exactly `message`.
    size_t count(PriorityLevels level, const std::string& message) const;
    // Waits until a line of `level` carries exactly `message`.
    bool waitFor(PriorityLevels level, const std::string& message,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void record(PriorityLevels level, const std::string& category, const std::string& message);

    ostrel::api::ALogger* previous;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Line> recorded;
};

}  // namespace testsupport
