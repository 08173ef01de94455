#include "management/openvpn-mgmt/OvpnProcessManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/algorithm/string/replace.hpp>
#include <boost/chrono.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "ChildLauncher.h"
#include "ProcessHandle.h"
#include "api/ALogger.h"

namespace ostrel {
namespace management {

namespace {

// How long OpenVPN may take to put back what it changed (routes, addresses, DNS) after SIGTERM
// before it is killed.
const int cTerminateGraceMs = 5000;
const int cWatchdogIntervalMs = 500;
const int cEmptyLinePauseMs = 500;
// How long the pump waits on a silent pipe before it looks for an interruption request.
const int cIdlePollMs = 500;
// OpenVPN's own lines are short; a longer one is dropped rather than held.
const size_t cMaxOutputLine = size_t(1) << 20;

// A program name without "/" that is not executable as it stands is looked up in PATH.
std::string resolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos || ::access(program.c_str(), X_OK) == 0) {
        return program;
    }
    const char* path = ::getenv("PATH");
    if (path == nullptr) {
        return program;
    }
    std::string dirs = path;
    size_t begin = 0;
    while (begin <= dirs.size()) {
        size_t end = dirs.find(':', begin);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string candidate = dirs.substr(begin, end - begin) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        begin = end + 1;
    }
    return program;
}

void joinUnlessSelf(boost::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == boost::this_thread::get_id()) {
        thread.detach();  // its state is shared, so it may run on
    } else {
        thread.join();
    }
}

}  // namespace

// One OpenVPN run: the process, the read end of its output pipe and the state that the run's
// threads share with the manager.
struct OvpnProcessManager::Run {
    // The child, held by its process descriptor: once collected, nothing sent through it reaches
    // another process that got its id.
    childprocess::ProcessHandle process;
    std::string pidText;
    int outputFd = -1;  // owned by the output pump, which closes it
    std::atomic<bool> stopped{false};

    // Guards the fields below and every collection of the child.
    std::mutex mutex;
    bool reaped = false;
    bool killed = false;          // `stop` ended it
    bool statusInHandle = false;  // collected by `running` or `wait`, with `status`
    int status = 0;

    // Non-blocking: true while the child has not ended; collects it when it has.
    bool poll(bool keepStatus) {
        std::lock_guard<std::mutex> lock(mutex);
        if (reaped) {
            return false;
        }
        siginfo_t end;
        const childprocess::Collected collected = process.collect(end);
        if (collected == childprocess::Collected::Running) {
            return true;
        }
        reaped = true;
        if (collected == childprocess::Collected::Now && keepStatus) {
            statusInHandle = true;
            status = end.si_code == CLD_EXITED ? W_EXITCODE(end.si_status, 0)
                                               : W_EXITCODE(0, end.si_status);
        }
        return false;
    }

    // Ends the child: SIGTERM, SIGKILL after `graceMs`, and waits until it has ended, leaving it
    // to be collected. From then on the run counts as ended by `stop`, unless it had been
    // collected already or could not be signalled.
    childprocess::Ending end(int graceMs) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (reaped) {
                return childprocess::Ending::AlreadyEnded;
            }
        }
        const childprocess::Ending ending = process.end(graceMs);
        if (ending != childprocess::Ending::NotSignalled) {
            std::lock_guard<std::mutex> lock(mutex);
            killed = true;
        }
        return ending;
    }
};

OvpnProcessManager::OvpnProcessManager(boost::shared_ptr<api::ANotificationChannel> channel,
                                       boost::shared_ptr<api::ALogProcessor> logProcessor)
    : category(typeid(OvpnProcessManager).name()),
      channel(channel),
      logProcessor(logProcessor),
      logSignal(new LogSignal()) {
    if (!logProcessor) {
        throw std::invalid_argument("The ALogProcessor instance can not be NULL");
    }
    if (!channel) {
        throw std::invalid_argument("The ANotificationChannel instance can not be NULL");
    }
}

OvpnProcessManager::~OvpnProcessManager() {
    if (boost::shared_ptr<Run> current = currentRun()) {
        current->stopped = true;
    }
    stop();
    logProcessor->stop();
    // Lines still buffered reach nobody now, so the pump ends as soon as the pipe does.
    logSignal->disconnect_all_slots();
    joinUnlessSelf(watchdogThread);
    joinUnlessSelf(logThread);
}

boost::shared_ptr<OvpnProcessManager::Run> OvpnProcessManager::currentRun() {
    std::lock_guard<std::mutex> lock(runMutex);
    return run;
}

std::vector<std::string> OvpnProcessManager::splitCommandLine(const std::string& commandLine) {
    auto makeEntry = [&commandLine](size_t begin, size_t end) {
        std::string token = commandLine.substr(begin, end - begin);
        if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
            token = token.substr(1, token.size() - 2);
        }
        boost::replace_all(token, "\\\"", "\"");
        return token;
    };

    std::vector<std::string> tokens;
    bool quoted = false;
    size_t tokenBegin = 0;
    size_t i = 0;
    for (; i < commandLine.size(); ++i) {
        if (commandLine[i] == '"') {
            quoted = !quoted;
        }
        if (!quoted && commandLine[i] == ' ') {
            if (i != 0 && commandLine[i - 1] != ' ') {
                tokens.push_back(makeEntry(tokenBegin, i));
            }
            tokenBegin = i + 1;
        }
    }
    if (tokenBegin != i) {
        tokens.push_back(makeEntry(tokenBegin, i));
    }
    return tokens;
}

void OvpnProcessManager::start(std::string commandLine) {
    // The earlier run is over: let its threads finish (the pump delivers what the pipe still
    // holds) without holding any lock of ours, since its subscribers may block.
    boost::shared_ptr<Run> previous;
    boost::thread previousWatchdog;
    boost::thread previousPump;
    {
        std::lock_guard<std::mutex> lock(runMutex);
        previous = run;
        previousWatchdog = std::move(watchdogThread);
        previousPump = std::move(logThread);
    }
    if (previous) {
        previous->stopped = true;
    }
    previousWatchdog.interrupt();
    previousPump.interrupt();
    joinUnlessSelf(previousWatchdog);
    joinUnlessSelf(previousPump);

    api::ALogger::instance()->info(category, "Starting the OpenVPN client process.");

    const std::vector<std::string> arguments = splitCommandLine(commandLine);
    if (arguments.empty()) {
        throw std::invalid_argument("The OpenVPN command line names no program");
    }
    const std::string program = resolveProgram(arguments.front());

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe() failed");
    }
    // Standard input and standard error are inherited; standard output is the pipe. Nothing
    // else is: every higher descriptor is closed in the child, also those the host opened
    // without close-on-exec (a listening socket of the host must not live on in OpenVPN).
    // OpenVPN gets an empty signal mask whatever the calling thread blocks (a daemon may take
    // its termination signals on a thread of its own): its SIGTERM must still end it.
    childprocess::Launch started = childprocess::launchChild(program, arguments, pipeEnds[1]);
    ::close(pipeEnds[1]);
    if (started.error != 0) {
        ::close(pipeEnds[0]);
        const int error = started.error;
        const char* step = error == EAGAIN || error == ENOMEM ? "fork() failed" : "execve failed";
        throw std::system_error(error, std::generic_category(),
                                started.preparing ? "posix_spawn setup failed" : step);
    }
    boost::shared_ptr<Run> current(new Run());
    current->pidText = std::to_string(started.process.id());
    current->process = std::move(started.process);
    current->outputFd = pipeEnds[0];
    {
        std::lock_guard<std::mutex> lock(runMutex);
        run = current;
    }
    // posix_spawn returns once the program runs; a child that has ended already is not waited
    // for: the watchdog reports its end right after the start.
    channel->notifyStateChanges(api::OvpnProcessStarted, current->pidText);
    api::ALogger::instance()->debug(
        category, "The OpenVPN client process has started with pid " + current->pidText);

    logProcessor->start(this);

    std::lock_guard<std::mutex> lock(runMutex);
    watchdogThread = boost::thread(&OvpnProcessManager::waitForExit, current, channel);
    logThread = boost::thread(&OvpnProcessManager::processLogOutput, current, logSignal, category);
}

void OvpnProcessManager::wait() {
    boost::shared_ptr<Run> current = currentRun();
    if (!current) {
        return;
    }
    bool collectedElsewhere;
    {
        std::lock_guard<std::mutex> lock(current->mutex);
        if (current->statusInHandle || current->killed) {
            return;
        }
        collectedElsewhere = current->reaped;
    }
    if (!collectedElsewhere && current->process.awaitEnd(-1)) {
        current->poll(true);
        std::lock_guard<std::mutex> lock(current->mutex);
        if (current->statusInHandle || current->killed) {
            return;
        }
    }
    api::ALogger::instance()->error(category,
                                    "The OpenVPN process with PID = " + std::to_string(id()) +
                                        " has exited with code " + std::to_string(exitCode()) +
                                        " after the error was thrown");
}

bool OvpnProcessManager::running() {
    boost::shared_ptr<Run> current = currentRun();
    return current && current->poll(true);
}

void OvpnProcessManager::stop() {
    boost::shared_ptr<Run> current = currentRun();
    if (current) {
        current->stopped = true;
    }
    api::ALogger::instance()->info(category, "Stopping the OpenVPN client process.");
    stopWatchdog();

    try {
        if (current && current->poll(true)) {
            // Asked first, so that OpenVPN puts back the routes and addresses it changed;
            // killed only when it does not end within the grace period.
            if (current->end(cTerminateGraceMs) == childprocess::Ending::Killed) {
                api::ALogger::instance()->info(
                    category, "The OpenVPN client process did not end within " +
                                  std::to_string(cTerminateGraceMs) + " ms of SIGTERM: killed");
            }
            current->poll(false);
        }
    } catch (...) {
        api::ALogger::instance()->error(category, "Error during the OpenVPN process termination");
    }

    logProcessor->stop();
    stopLogMonitoring();
    // The stopped run's last lines are delivered before stop returns, never during a later run.
    boost::thread pump;
    {
        std::lock_guard<std::mutex> lock(runMutex);
        pump = std::move(logThread);
    }
    joinUnlessSelf(pump);
}

int OvpnProcessManager::exitCode() {
    boost::shared_ptr<Run> current = currentRun();
    if (!current) {
        return 127;
    }
    std::lock_guard<std::mutex> lock(current->mutex);
    if (!current->statusInHandle) {
        return 127;
    }
    if (WIFEXITED(current->status)) {
        return WEXITSTATUS(current->status);
    }
    if (WIFSIGNALED(current->status)) {
        return WTERMSIG(current->status);
    }
    return 127;
}

int OvpnProcessManager::id() {
    boost::shared_ptr<Run> current = currentRun();
    return current ? static_cast<int>(current->process.id()) : -1;
}

boost::signals2::connection OvpnProcessManager::subscribeOnLogStreaming(
    api::LogStreamingCallback& callback) {
    return logSignal->connect(callback);
}

void OvpnProcessManager::stopWatchdog() {
    std::lock_guard<std::mutex> lock(runMutex);
    watchdogThread.interrupt();
}

void OvpnProcessManager::stopLogMonitoring() {
    std::lock_guard<std::mutex> lock(runMutex);
    logThread.interrupt();
}

void OvpnProcessManager::waitForExit(boost::shared_ptr<Run> run,
                                     boost::shared_ptr<api::ANotificationChannel> channel) {
    try {
        while (!run->stopped) {
            if (!run->poll(false)) {
                // `stop` sets the flag before it kills: a stopped run raises no exit.
                if (!run->stopped.exchange(true)) {
                    channel->notifyStateChanges(api::OvpnProcessExited, run->pidText);
                }
                return;
            }
            boost::this_thread::sleep_for(boost::chrono::milliseconds(cWatchdogIntervalMs));
        }
    } catch (const boost::thread_interrupted&) {
    }
}

void OvpnProcessManager::processLogOutput(boost::shared_ptr<Run> run,
                                          boost::shared_ptr<LogSignal> signal,
                                          std::string category) {
    api::ALogger::instance()->debug(category, "Start receiving the OpenVPN logs");
    handleOvpnOutput(*run, *signal, category);
    api::ALogger::instance()->debug(category, "End receiving the OpenVPN logs");
}

// Reads to the end of the pipe, so that the lines printed right before the process ends are
// delivered too. An interruption takes effect only while the pipe is silent, in the pause after
// an empty line, or inside a subscriber.
void OvpnProcessManager::handleOvpnOutput(Run& run, LogSignal& signal, std::string& category) {
    auto deliver = [&signal, &category](const std::string& line) {
        if (line.empty()) {
            boost::this_thread::sleep_for(boost::chrono::milliseconds(cEmptyLinePauseMs));
            return;
        }
        const std::string text = line + "\r\n";
        if (signal(text.c_str()) > 0) {
            api::ALogger::instance()->error(
                category, "A subscriber failed to take the OpenVPN output line: " + line);
        }
    };

    std::string pending;
    bool skipping = false;  // inside a line that was dropped for its length
    char buffer[4096];
    try {
        bool open = true;
        while (open) {
            pollfd ready = {run.outputFd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, cIdlePollMs);
            if (polled == 0) {
                boost::this_thread::interruption_point();
                continue;
            }
            if (polled < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            const ssize_t n = ::read(run.outputFd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                break;
            }
            size_t begin = 0;
            if (n == 0) {
                open = false;
            } else {
                const char* chunk = buffer;
                size_t size = static_cast<size_t>(n);
                if (skipping) {
                    // The rest of an overlong line goes unread up to its "\n".
                    const void* newline = std::memchr(chunk, '\n', size);
                    if (newline == nullptr) {
                        continue;
                    }
                    const size_t skipped =
                        static_cast<size_t>(static_cast<const char*>(newline) - chunk) + 1;
                    chunk += skipped;
                    size -= skipped;
                    skipping = false;
                }
                // Only the new bytes are searched: `pending` holds no "\n" before them.
                begin = pending.size();
                pending.append(chunk, size);
                size_t end;
                size_t lineStart = 0;
                while ((end = pending.find('\n', begin)) != std::string::npos) {
                    deliver(pending.substr(lineStart, end - lineStart));
                    lineStart = begin = end + 1;
                }
                begin = lineStart;
            }
            pending.erase(0, begin);
            if (pending.size() > cMaxOutputLine) {
                api::ALogger::instance()->error(category, "An OpenVPN output line longer than " +
                                                              std::to_string(cMaxOutputLine) +
                                                              " bytes was dropped");
                std::string().swap(pending);
                skipping = true;
            }
            if (!open && !pending.empty()) {
                deliver(pending);  // a last line without "\n"
            }
        }
    } catch (const boost::thread_interrupted&) {
    }
    if (::close(run.outputFd) != 0) {
        api::ALogger::instance()->debug(category, "output close failed");
    }
    run.outputFd = -1;
}

}  // namespace management
}  // namespace ostrel
