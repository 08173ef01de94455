#pragma once

#include <string>

// The network library's own logger interface: the engine's interface again, in the global
// namespace, with an object of its own.
class ALogger {
public:
    enum PriorityLevels { Error = 0, Info = 1, Debug = 2 };

    virtual ~ALogger() {}

    virtual void init(PriorityLevels level, std::string path) = 0;
    virtual void info(std::string& category, std::string& message) = 0;
    virtual void debug(std::string& category, std::string& message) = 0;
    virtual void error(std::string& category, std::string& message) = 0;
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

    static ALogger* instance() { return _instance; }

    static ALogger* _instance;
};
