#pragma once

// For tests of the libraries' loggers, which configure process-wide log4cpp state once: each
// case logs in a child process and the parent reads what was written.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// Runs `body` in a child whose standard output goes to `stdoutFile`; true when it exited 0.
inline bool inChild(const std::string& stdoutFile, const std::function<void()>& body) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        try {
            body();
        } catch (...) {
            std::cout.flush();
            ::_exit(2);
        }
        std::cout.flush();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Writes one line at each level under the category "cat" (messages "d", "i", "e").
template <class Logger>
void writeEachLevel(Logger* logger) {
    std::string category = "cat";
    std::string d = "d", i = "i", e = "e";
    logger->debug(category, d);
    logger->info(category, i);
    logger->error(category, e);
}

// The priority names of the lines writeEachLevel wrote, in order ("DEBUG INFO ERROR").
inline std::string levelsWritten(const std::string& text) {
    std::string levels;
    const std::regex line(R"(^\[[0-9-]+ [0-9:,]+\] (DEBUG|INFO|ERROR) cat  - [die]$)");
    for (const std::string& l : linesOf(text)) {
        std::smatch m;
        if (std::regex_match(l, m, line)) {
            levels += levels.empty() ? m[1].str() : " " + m[1].str();
        }
    }
    return levels;
}

}  // namespace testsupport
