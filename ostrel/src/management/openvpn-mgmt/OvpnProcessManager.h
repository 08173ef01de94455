#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/thread.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "api/ALogProcessor.h"
#include "api/ANotificationChannel.h"
#include "api/AProcessManager.h"

namespace ostrel {
namespace management {

// Calls every subscriber of one output line; one that fails does not keep the others from the
// line. An interruption of the output pump passes through. The result is the number of
// subscribers that failed.
struct OutputLineCombiner {
    typedef int result_type;
    template <typename InputIterator>
    int operator()(InputIterator first, InputIterator last) const {
        int failed = 0;
        for (; first != last; ++first) {
            try {
                *first;
            } catch (const boost::thread_interrupted&) {
                throw;
            } catch (...) {
                ++failed;
            }
        }
        return failed;
    }
};

// Runs the OpenVPN client as a child process: launches it from one command line with its
// standard output on a pipe, reports its start and its end on the notification channel, and
// hands every output line to the log subscribers.
//
// Each run owns its process, its pipe and two threads, the output pump and the exit watchdog.
// The threads use only the run's shared state, the channel and the log signal, never this
// object. `start` joins the threads of the earlier run before it launches a new one, so two runs
// never deliver lines at the same time. The object takes no lock while subscribers run.
class OvpnProcessManager : public api::AProcessManager {
public:
    typedef boost::signals2::signal<void(const char*), OutputLineCombiner> LogSignal;

    // Throws std::invalid_argument for a null log processor (tested first) or channel.
    OvpnProcessManager(boost::shared_ptr<api::ANotificationChannel> channel,
                       boost::shared_ptr<api::ALogProcessor> logProcessor);
    // Stops the process and joins both threads (unless called on one of them).
    ~OvpnProcessManager() override;

    // Launches the command line (split by `splitCommandLine`; no shell). The child inherits
    // standard input and standard error, its standard output is the pipe, and no other
    // descriptor reaches it. Caller's thread, under
    // the engine manager's mutex; call it only when the earlier process has ended. Blocks while
    // the earlier run's threads finish (an end of that run not reported yet is not reported any
    // more), then returns once the child runs, after raising OvpnProcessStarted. A failed launch
    // throws std::system_error ("execve failed", "fork() failed") and raises nothing.
    void start(std::string commandLine) override;
    // Blocks until the child has ended and collects its status; returns at once when it has
    // been collected, was killed by `stop`, or was never started. Any thread.
    void wait() override;
    // Non-blocking; collects the child's end when it has come. Any thread.
    bool running() override;
    // Ends the child with SIGTERM (OpenVPN then puts back what it changed), with SIGKILL when it
    // has not ended 5 s later, and collects it; stops the log processor and asks both threads to
    // end; joins the output pump (unless called on it), so the run's last lines have been
    // delivered when it returns. Any thread, also a notification thread; blocks until the child
    // is gone and the pump's subscribers have taken its last lines.
    void stop() override;
    // The exit status, or the signal that ended the child, as collected by `running` or `wait`;
    // 127 when neither collected it. Any thread.
    int exitCode() override;
    // The child's process id; -1 before the first start. Any thread.
    int id() override;
    // Subscribers run on the output pump, one call per non-empty line (the line and "\r\n"),
    // in connection order. Any thread, also during deliveries.
    boost::signals2::connection subscribeOnLogStreaming(
        api::LogStreamingCallback& callback) override;

    // Splits a command line into the program and its arguments: blanks outside double quotes
    // separate, a token enclosed in double quotes loses them, and \" becomes ".
    static std::vector<std::string> splitCommandLine(const std::string& commandLine);

private:
    struct Run;

    boost::shared_ptr<Run> currentRun();
    void stopWatchdog();
    void stopLogMonitoring();

    static void waitForExit(boost::shared_ptr<Run> run,
                            boost::shared_ptr<api::ANotificationChannel> channel);
    static void processLogOutput(boost::shared_ptr<Run> run, boost::shared_ptr<LogSignal> signal,
                                 std::string category);
    static void handleOvpnOutput(Run& run, LogSignal& signal, std::string& category);

    std::string category;
    boost::shared_ptr<api::ANotificationChannel> channel;
    boost::shared_ptr<api::ALogProcessor> logProcessor;
    boost::shared_ptr<LogSignal> logSignal;

    // Guards `run` and the two thread objects; never held while joining or calling out.
    std::mutex runMutex;
    boost::shared_ptr<Run> run;
    boost::thread logThread;
    boost::thread watchdogThread;
};

}  // namespace management
}  // namespace ostrel
