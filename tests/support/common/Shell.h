#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// Runs `command` with /bin/sh; returns its exit status (-1 when it did not exit normally).
// Standard output (and standard error, merged) goes to `output` when given.
int run(const std::string& command, std::string* output = nullptr);

// `run`, failing the current test (with the command's output) when the status is not 0.
std::string runOrFail(const std::string& command);

// Quotes `text` for the shell.
std::string shellQuote(const std::string& text);

// A name no other test run on this machine uses at the same time: prefix, pid, counter.
// Kept within 15 characters so that it also serves as an interface name.
std::string uniqueName(const std::string& prefix);

// True when this process may create namespaces and change routes.
bool haveNetAdmin();

// True when no process has the id, not even a zombie waiting to be collected.
bool processIsGone(int pid);

// A fresh directory below /tmp, removed with its contents by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quillon");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, int mode = 0644);
// How often `part` occurs in `text`, overlapping occurrences included.
std::size_t countOf(const std::string& text, const std::string& part);

}  // namespace testsupport

// Skips the current test when the process lacks the rights to create namespaces.
#define REQUIRE_NET_ADMIN()                                                \
    do {                                                                   \
        if (!::testsupport::haveNetAdmin()) {                              \
            GTEST_SKIP() << "needs CAP_NET_ADMIN (run the tests as root)"; \
        }                                                                  \
    } while (0)
