#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

// Takes the place of a library's process-wide logger (`Logger::_instance`) while it lives and
// records every line written through it; the destructor puts the previous logger back. Create
// it before, and destroy it after, the objects whose threads log. `Logger` is the engine's
// `ostrel::api::ALogger` (see EngineLogRecorder.h) or the network library's `::ALogger`.
// Every operation may be called from any thread; each takes the recorder's lock briefly, only
// waitFor blocks (until the line is there or the time ran out).
template <class Logger>
class LogRecorder : public Logger {
public:
    using Level = typename Logger::PriorityLevels;

    struct Line {
        Level level;
        std::string category;
        std::string message;

        bool operator==(const Line& other) const {
            return level == other.level && category == other.category && message == other.message;
        }
        // "error <category> - <message>", also how a failed expectation prints it.
        friend std::ostream& operator<<(std::ostream& out, const Line& line) {
            return out << levelName(line.level) << " " << line.category << " - " << line.message;
        }
    };

    LogRecorder() : previous(Logger::_instance) { Logger::_instance = this; }
    ~LogRecorder() override { Logger::_instance = previous; }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    void init(Level, std::string) override {}
    void info(std::string& category, std::string& message) override {
        record(Logger::Info, category, message);
    }
    void debug(std::string& category, std::string& message) override {
        record(Logger::Debug, category, message);
    }
    void error(std::string& category, std::string& message) override {
        record(Logger::Error, category, message);
    }
    // Appends the code to the caller's message as the real loggers do.
    void error(std::string& category, std::string& message, int code) override {
        message += " " + std::to_string(code);
        record(Logger::Error, category, message);
    }

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    // How many lines of `level` carry exactly `message`.
    size_t count(Level level, const std::string& message) const {
        size_t n = 0;
        for (const Line& line : lines()) {
            n += line.level == level && line.message == message;
        }
        return n;
    }
    // How many lines of any level carry exactly `message`.
    size_t count(const std::string& message) const {
        size_t n = 0;
        for (const Line& line : lines()) {
            n += line.message == message;
        }
        return n;
    }
    // True when some line's message holds `part`.
    bool anyHolds(const std::string& part) const {
        for (const Line& line : lines()) {
            if (line.message.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Waits until a line of `level` carries exactly `message`.
    bool waitFor(Level level, const std::string& message,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            for (const Line& line : recorded) {
                if (line.level == level && line.message == message) return true;
            }
            return false;
        });
    }
    // Every line, one a row, for the message of a failed expectation.
    std::string dump() const {
        std::string text;
        for (const Line& line : lines()) {
            text += levelName(line.level) + (" " + line.category) + " - " + line.message + "\n";
        }
        return text;
    }

    static std::string levelName(Level level) {
        switch (level) {
            case Logger::Error:
                return "error";
            case Logger::Info:
                return "info";
            case Logger::Debug:
                return "debug";
        }
        return "level " + std::to_string(static_cast<int>(level));
    }

private:
    void record(Level level, const std::string& category, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(Line{level, category, message});
        changed.notify_all();
    }

    Logger* previous;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Line> recorded;
};

}  // namespace testsupport
