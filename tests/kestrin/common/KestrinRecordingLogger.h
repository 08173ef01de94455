/*
 * A logger for tests that makes itself ALogger's current instance when constructed and puts the
 * previous instance back when destroyed, so nested instances must end in reverse order of
 * creation. Every call through info, debug or either error is stored as one "LEVEL category
 * message" line under a mutex. lines() hands back a copy of what has been stored so far. init does
 * nothing.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utils/ALogger.h"

// Stands in for the network library's logger while alive and records every line written through
// it as "LEVEL category message".
class KestrinRecordingLogger : public ALogger {
public:
    KestrinRecordingLogger() : previous(_instance) { _instance = this; }
    ~KestrinRecordingLogger() override { _instance = previous; }

    void init(PriorityLevels, std::string) override {}
    void info(std::string& category, std::string& message) override {
        record("INFO", category, message);
    }
    void debug(std::string& category, std::string& message) override {
        record("DEBUG", category, message);
    }
    void error(std::string& category, std::string& message) override {
        record("ERROR", category, message);
    }
    // The code is appended to the caller's own string, because message is a non-const reference,
    // so the caller sees the change as well.
    void error(std::string& category, std::string& message, int code) override {
        message += " " + std::to_string(code);
        record("ERROR", category, message);
    }

    // A copy is returned under the lock, so a test can read the lines while other threads keep
    // logging.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

private:
    void record(const char* level, const std::string& category, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(std::string(level) + " " + category + " " + message);
    }

    ALogger* previous;
    std::mutex mutex;
    std::vector<std::string> recorded;
};
