/*
 * Takes the place of the process-wide logger instance for as long as it lives and restores the one
 * it found when destroyed, so nested recorders must end in reverse order of creation. Each call is
 * stored as its level, category and message under a mutex, and lines() returns a copy.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/ALogger.h"

// Stands in for the engine's logger while alive and records every line written through it.
class RecordingLogger : public ostrel::api::ALogger {
public:
    struct Line {
        std::string level;
        std::string category;
        std::string message;
    };

    RecordingLogger() : previous(_instance) { _instance = this; }
    ~RecordingLogger() override { _instance = previous; }

    void init(PriorityLevels, std::string) override {}
    void info(std::string& category, std::string& message) override {
        record("info", category, message);
    }
    void debug(std::string& category, std::string& message) override {
        record("debug", category, message);
    }
    void error(std::string& category, std::string& message) override {
        record("error", category, message);
    }
    // This form changes the caller's message, a reference, before recording it, as the engine's
    // logger is expected to do.
    void error(std::string& category, std::string& message, int code) override {
        message += " " + std::to_string(code);
        record("error", category, message);
    }

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

private:
    void record(const char* level, const std::string& category, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back({level, category, message});
    }

    ALogger* previous;
    std::mutex mutex;
    std::vector<Line> recorded;
};
