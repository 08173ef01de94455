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

    static ALogger* instance() { return _instance; }

    static ALogger* _instance;
};
