#pragma once

namespace ostrel {
namespace api {

class AProcessManager;

// Parses the OpenVPN output that a process manager streams.
class ALogProcessor {
public:
    virtual void receiveLogData(const char* data) = 0;
    virtual void processNextLine() = 0;
    virtual bool isDataAvailable() = 0;
    virtual void startReceivingLogs(AProcessManager* processManager) = 0;
    virtual void stopReceivingLogs() = 0;

    virtual ~ALogProcessor() {}

    // Called by the process manager; forward to the pure counterparts.
    virtual void start(AProcessManager* processManager) { startReceivingLogs(processManager); }
    virtual void stop() { stopReceivingLogs(); }
};

}  // namespace api
}  // namespace ostrel
