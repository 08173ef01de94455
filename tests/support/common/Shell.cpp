/*
 * Test helpers that run shell commands through popen with standard error merged into the output,
 * quote text for the shell, and make unique names and scratch files; TempDir removes its tree with
 * a shell command.
 */
#include "Shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

int run(const std::string& command, std::string* output) {
    const std::string full = "(" + command + ") 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    size_t n;
    // The pipe is read to the end even without output, so the command is not cut off by the pipe
    // closing before pclose waits for it.
    while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output != nullptr) {
            output->append(buffer, n);
        }
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string runOrFail(const std::string& command) {
    std::string output;
    const int status = run(command, &output);
    EXPECT_EQ(status, 0) << "command failed: " << command << "\n" << output;
    return output;
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // A quote becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s', and empty
        // text becomes '', one empty argument.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string uniqueName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    // Four prefix characters, at most five pid digits, x and at most three counter digits stay
    // within 13: pid 123456 and counter 7 turn quillon into quil23456x7.
    std::string name = prefix.substr(0, 4) + std::to_string(::getpid() % 100000) + "x" +
                       std::to_string(counter++ % 1000);
    return name.substr(0, 15);
}

bool haveNetAdmin() { return ::geteuid() == 0; }

bool processIsGone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = pattern;
}

TempDir::~TempDir() { run("rm -rf " + shellQuote(dir)); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Searching again from at + 1 counts overlaps: aa occurs 3 times in aaaa, and an empty part
    // counts text.size() + 1.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

void writeFile(const std::string& path, const std::string& text, int mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

}  // namespace testsupport
