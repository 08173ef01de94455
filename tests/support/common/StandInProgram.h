#pragma once

#include <string>

#include "NetNamespace.h"
#include "Shell.h"

namespace testsupport {

// A shell script standing in for OpenVPN where a real one cannot be made to behave on demand
// (print chosen lines, exit at once or with a code, ignore signals). It is written below a
// directory with a blank in its name, under a name with a blank, so that every launch also
// checks how the program path is quoted.
class StandInProgram {
public:
    // `body` is shell text run by /bin/sh with the program's arguments.
    StandInProgram(const TempDir& dir, const std::string& body,
                   const std::string& name = "open vpn");

    const std::string& path() const { return programPath; }

    // A launcher that runs `program` with its arguments inside `ns`. `ip netns exec` execs in
    // place, so the launched process is `program` itself.
    static StandInProgram runningIn(const TempDir& dir, const NetNamespace& ns,
                                    const std::string& program);

    // Body piece: prints "ARG[<argument>]" for each argument, one line each.
    static std::string printArguments();
    // Body piece: prints `line` followed by "\n" (or by `ending` when given), byte for byte.
    static std::string printLine(const std::string& line, const std::string& ending = "\n");

private:
    std::string programPath;
};

}  // namespace testsupport
