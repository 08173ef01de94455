/*
 * Turns standard input into queued management commands on a background boost thread. start
 * launches readLoop, which pulls whole lines from nextLine and pushes each non-empty one onto the
 * queue. A self-pipe lets the destructor wake a thread blocked in poll. stopRequested is checked
 * only between lines, and idle tells start whether the previous reader has finished. threadMutex
 * orders start against the destructor.
 */
#include "management/external-mgmt/CConsoleCommandReceiver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {

CConsoleCommandReceiver::CConsoleCommandReceiver(boost::shared_ptr<api::AConcurrentQueue> queue)
    : api::ACommandReceiver(queue),
      category(typeid(CConsoleCommandReceiver).name()),
      stopRequested(false),
      idle(true),
      inputEnded(false),
      wakeRead(-1),
      wakeWrite(-1) {
    int ends[2];
    // O_CLOEXEC keeps both pipe ends out of programs executed from this process.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe() failed");
    }
    wakeRead = ends[0];
    wakeWrite = ends[1];
}

CConsoleCommandReceiver::~CConsoleCommandReceiver() {
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        if (thread.joinable()) {
            const char wake = 1;
            // One byte makes wakeRead readable, so the poll in nextLine returns and the loop ends.
            // The write is retried only when a signal interrupted it.
            while (::write(wakeWrite, &wake, 1) < 0 && errno == EINTR) {
            }
            // The join runs under threadMutex, so start cannot launch a new reader while the old
            // one is being ended.
            thread.join();
        }
    }
    ::close(wakeRead);
    ::close(wakeWrite);
}

void CConsoleCommandReceiver::start() {
    api::ALogger::instance()->info(category, "Start receiving commands");
    std::lock_guard<std::mutex> lock(threadMutex);
    // Cleared before the idle test. A start that follows a stop therefore lets a reader that is
    // still running carry on instead of ending after its next line.
    stopRequested = false;
    if (!idle) {
        return;
    }
    idle = false;
    if (thread.joinable()) {
        thread.join();  // an ended reader: nothing to wait for
    }
    thread = boost::thread(&CConsoleCommandReceiver::readLoop, this);
}

void CConsoleCommandReceiver::stop() { stopRequested = true; }

void CConsoleCommandReceiver::readLoop() {
    std::string line;
    // stopRequested is tested only before each wait. A line that arrives after stop is still
    // logged and pushed, and the loop ends only on the next test.
    while (!stopRequested && nextLine(line)) {
        std::string message = "Received console command: " + line;
        api::ALogger::instance()->info(category, message);
        // Blank lines are logged but never queued.
        if (!line.empty()) {
            message = "Pushing the command to the queue: " + line;
            api::ALogger::instance()->debug(category, message);
            queue->push(line);
        }
    }
    // Set last, so a later start knows the thread is finishing and that joining it will not block.
    idle = true;
}

bool CConsoleCommandReceiver::nextLine(std::string& line) {
    for (;;) {
        // One read can bring several lines. Each call returns the first one and keeps the rest in
        // `pending`.
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        // After the input has ended, a final line without "\n" is returned once. The next call
        // finds `pending` empty and returns false.
        if (inputEnded) {
            if (pending.empty()) {
                return false;
            }
            // The swap hands the remaining text to `line`; clear then drops the previous line's
            // text, which the swap moved into `pending`.
            line.swap(pending);
            pending.clear();
            return true;
        }
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        // Waits with no timeout. A poll failure other than EINTR is treated as the end of input.
        if (::poll(watched, 2, -1) < 0) {
            if (errno != EINTR) {
                inputEnded = true;
            }
            continue;
        }
        // The wake pipe is checked before standard input, so destruction wins even when input is
        // waiting. The pipe is never drained, so every later call returns false too.
        if (watched[1].revents != 0) {
            return false;
        }
        if (watched[0].revents & POLLNVAL) {
            inputEnded = true;  // no standard input at all
            continue;
        }
        if (watched[0].revents != 0) {
            char buffer[4096];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count > 0) {
                pending.append(buffer, static_cast<size_t>(count));
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                inputEnded = true;
            }
        }
    }
}

}  // namespace management
}  // namespace ostrel
