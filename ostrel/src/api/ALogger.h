#pragma once

#include <string>

namespace ostrel {
namespace api {

// The library's process-wide logger. The writing operations may be called from any thread.
class ALogger {
public:
    enum PriorityLevels { Error = 0, Info = 1, Debug = 2 };

    virtual ~ALogger() {}

    // Configures the output once; later calls change nothing. Takes no lock.
    virtual void init(PriorityLevels level, std::string path) = 0;
    virtual void info(std::string& category, std::string& message) = 0;
    virtual void debug(std::string& category, std::string& message) = 0;
    virtual void error(std::string& category, std::string& message) = 0;
    // Appends " <code>" to the caller's message, then writes it as an error.
    virtual void error(std::string& category, std::string& message, int code) = 0;

    // The same four writes for texts the caller cannot lend as modifiable strings (literals,
    // temporaries, const strings): each copies its texts and makes the virtual call above. Not
    // virtual, so the interface's slots stay as they are.
    void info(const std::string& category, const std::string& message) {
        std::string c(category), m(message);
        info(c, m);
    }
    void debug(const std::string& category, const std::string& message) {
        std::string c(category), m(message);
        debug(c, m);
    }
    void error(const std::string& category, const std::string& message) {
        std::string c(category), m(message);
        error(c, m);
    }
    void error(const std::string& category, const std::string& message, int code) {
        std::string c(category), m(message);
        error(c, m, code);
    }

    // Compiled into every program that includes this header; valid from the library's load on.
    static ALogger* instance() { return _instance; }

    static ALogger* _instance;
};

}  // namespace api
}  // namespace ostrel
