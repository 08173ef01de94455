#include "HeldAnswer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Eventually.h"

namespace testsupport {

HeldAnswer::HeldAnswer() : pipe(dir.file("release")) {
    if (::mkfifo(pipe.c_str(), 0600) != 0) {
        throw std::runtime_error("cannot make the pipe " + pipe);
    }
}

HeldAnswer::~HeldAnswer() {
    if (writer >= 0) {
        ::close(writer);
    }
}

std::string HeldAnswer::holdCommand(const std::string& callback) const {
    return "hold " + callback + " " + pipe;
}

bool HeldAnswer::waitUntilHeld(std::chrono::milliseconds timeout) {
    if (released) {
        return false;
    }
    // Opening the writing end without blocking succeeds only while a reader has the pipe open
    // or waits in opening it: the front end, once the callback has come.
    return writer >= 0 || eventually(
                              [&] {
                                  writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                                  if (writer < 0 && errno != ENXIO) {
                                      throw std::runtime_error("cannot open the pipe " + pipe);
                                  }
                                  return writer >= 0;
                              },
                              timeout);
}

bool HeldAnswer::release(std::chrono::milliseconds timeout) {
    if (!waitUntilHeld(timeout)) {
        return false;
    }
    const char line[] = "go\n";
    const bool written = ::write(writer, line, sizeof line - 1) == sizeof line - 1;
    ::close(writer);
    writer = -1;
    released = true;
    return written;
}

}  // namespace testsupport
