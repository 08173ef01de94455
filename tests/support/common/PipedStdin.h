#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// While it lives, standard input (descriptor 0) is the read end of a pipe that the test
// writes; the destructor puts the earlier standard input back.
class PipedStdin {
public:
    PipedStdin() : saved(::dup(STDIN_FILENO)) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            ::dup2(ends[0], STDIN_FILENO);
            ::close(ends[0]);
            writeEnd = ends[1];
        }
    }
    ~PipedStdin() {
        close();
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
    }
    PipedStdin(const PipedStdin&) = delete;
    PipedStdin& operator=(const PipedStdin&) = delete;

    // True when all of `text` was written.
    bool feed(const std::string& text) {
        return writeEnd >= 0 &&
               ::write(writeEnd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Bytes fed and not yet read from standard input; -1 when that cannot be told.
    int unread() const {
        int pending = 0;
        return ::ioctl(STDIN_FILENO, FIONREAD, &pending) == 0 ? pending : -1;
    }
    // The end of input.
    void close() {
        if (writeEnd >= 0) {
            ::close(writeEnd);
            writeEnd = -1;
        }
    }

private:
    int saved;
    int writeEnd = -1;
};

}  // namespace testsupport
