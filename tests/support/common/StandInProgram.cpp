/*
 * Writes executable /bin/sh scripts into a folder with a blank in its name and supplies pieces for
 * their bodies; runningIn wraps a program in ip netns exec, forwarding its arguments unsplit
 * through "$@".
 */
#include "StandInProgram.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

StandInProgram::StandInProgram(const TempDir& dir, const std::string& body,
                               const std::string& name) {
    const std::string folder = dir.file("stand in");
    ::mkdir(folder.c_str(), 0755);
    programPath = folder + "/" + name;
    writeFile(programPath, "#!/bin/sh\n" + body + "\n", 0755);
    struct stat info;
    // writeFile reports no error, so the script's existence is checked here.
    if (::stat(programPath.c_str(), &info) != 0) {
        throw std::runtime_error("cannot write the stand-in program " + programPath);
    }
}

StandInProgram StandInProgram::runningIn(const TempDir& dir, const NetNamespace& ns,
                                         const std::string& program) {
    return StandInProgram(dir, "exec ip netns exec " + ns.name() + " " + program + " \"$@\"",
                          "run in " + ns.name());
}

std::string StandInProgram::printArguments() {
    return "for a in \"$@\"; do printf 'ARG[%s]\\n' \"$a\"; done\n";
}

std::string StandInProgram::printLine(const std::string& line, const std::string& ending) {
    std::string octal;
    for (unsigned char c : line + ending) {
        char escaped[8];
        // Every byte becomes a three-digit octal escape, so quotes, % and backslashes reach
        // printf's output untouched: a followed by a newline gives \141\012.
        std::snprintf(escaped, sizeof escaped, "\\%03o", c);
        octal += escaped;
    }
    return "printf '" + octal + "'\n";
}

}  // namespace testsupport
