#pragma once

// Starting a program as a child process with nothing of its parent but the environment and the
// three standard descriptors. Compiled into each of its users (the engine library and the
// daemon); holds no state; any thread.

#include <string>
#include <vector>

#include "ProcessHandle.h"

namespace childprocess {

// How a launch went.
struct Launch {
    // The child, held by its process descriptor; empty when none was started.
    ProcessHandle process;
    // 0 when the program runs; otherwise the error number of the step that failed.
    int error = 0;
    // The error came while the launch was prepared, before any process was made.
    bool preparing = false;
};

// Starts `program` (a path, used as it is: no PATH lookup) with `arguments` as its argument
// vector (the program's name included) and the caller's environment. The child starts with an
// empty signal mask, whatever the calling thread blocks, and holds standard input, output and
// error only: every descriptor above standard error is closed in it, also those opened without
// close-on-exec. When `standardOutput` is not -1 it becomes the child's standard output. Returns
// once the program runs, holding the child by a descriptor opened before anything could collect
// it; a program that cannot be executed gives the error of its execve (ENOENT, EACCES, ...) and
// no child to collect.
Launch launchChild(const std::string& program, const std::vector<std::string>& arguments,
                   int standardOutput = -1);

}  // namespace childprocess
