#pragma once

#include <string>

// Watches one file and runs a callback when it was modified; the watching is the subclass's.
// Threading: start and stop on one caller thread at a time; the callback runs on the watcher's
// own thread (see the subclass).
class FileWatcher {
public:
    // `callback` is run once per detected modification; null runs nothing.
    explicit FileWatcher(void (*callback)()) : eventCallback(callback) {}
    virtual ~FileWatcher() {}

    // Begins watching the file at `path`; false when it cannot begin.
    virtual bool start(std::string path) = 0;
    // Ends the watching; returns at once.
    virtual void stop() = 0;

    // Runs the callback once. A standard exception from it is logged under
    // "FileWatcher::executeEventFunc" and goes no further; any other exception leaves.
    void executeEventFunc();

protected:
    void (*const eventCallback)();
};
