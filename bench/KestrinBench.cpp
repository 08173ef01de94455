// Times the DefaultGateways export on routing tables of 100, 1,000 and 10,000 routes beside the
// time `ip -4 route show` takes on the same table. Runs as root in a network namespace of its
// own, which vanishes with the process: the host's table is never touched.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridges/NativeRouteManagerAPI.h"

extern char** environ;

namespace {

constexpr int kRuns = 15;
const int kSizes[] = {100, 1000, 10000};

using Clock = std::chrono::steady_clock;

// Runs `arguments` with standard output to /dev/null; its exit status, -1 when it did not exit.
int spawn(const std::vector<std::string>& arguments, const char* input = nullptr) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (input != nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
    }
    pid_t pid;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ipOrExit(const std::string& command) {
    std::vector<std::string> arguments{"ip"};
    std::string word;
    for (char c : command + " ") {
        if (c == ' ') {
            if (!word.empty()) arguments.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (spawn(arguments) != 0) {
        std::fprintf(stderr, "failed: ip %s\n", command.c_str());
        std::exit(1);
    }
}

// Adds gateway routes 11.x.y.0/24 number `from` to `to` - 1 in one `ip -batch`.
void addRoutes(int from, int to) {
    char path[] = "/tmp/kestrin-bench-XXXXXX";
    const int fd = mkstemp(path);
    std::string batch;
    for (int i = from; i < to; ++i) {
        batch += "route add 11." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                 ".0/24 via 10.0.0.2\n";
    }
    const bool written =
        fd >= 0 && write(fd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size());
    if (fd >= 0) close(fd);
    const int status = written ? spawn({"ip", "-batch", "-"}, path) : -1;
    unlink(path);
    if (status != 0) {
        std::fprintf(stderr, "failed to add routes %d to %d\n", from, to);
        std::exit(1);
    }
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct LibraryTimes {
    double list;     // the DefaultGateways call
    double release;  // ReleaseArray of its result
};

LibraryTimes timeDefaultGateways(int expected) {
    int count = 0;
    const Clock::time_point start = Clock::now();
    GateWayInfo* gateways = DefaultGateways(&count);
    const Clock::time_point listed = Clock::now();
    if (gateways == nullptr || count != expected) {
        std::fprintf(stderr, "DefaultGateways listed %d routes, expected %d\n", count, expected);
        std::exit(1);
    }
    ReleaseArray(gateways);
    return {milliseconds(listed - start), milliseconds(Clock::now() - listed)};
}

double timeIp() {
    const Clock::time_point start = Clock::now();
    const int status = spawn({"ip", "-4", "route", "show"});
    const double elapsed = milliseconds(Clock::now() - start);
    if (status != 0) {
        std::fprintf(stderr, "ip -4 route show failed\n");
        std::exit(1);
    }
    return elapsed;
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        std::fprintf(stderr, "kestrin_bench needs root: it makes a network namespace\n");
        return 2;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return 2;
    }
    ipOrExit("link set lo up");
    ipOrExit("link add kbench0 type veth peer name kbench1");
    ipOrExit("addr add 10.0.0.1/24 dev kbench0");
    ipOrExit("link set kbench0 up");
    ipOrExit("link set kbench1 up");

    std::printf("DefaultGateways against `ip -4 route show`, medians of %d runs each\n", kRuns);
    std::printf("%8s %18s %14s %8s %14s %16s\n", "routes", "DefaultGateways ms", "ip ms", "ratio",
                "us per route", "ReleaseArray ms");
    int present = 0;
    for (int size : kSizes) {
        addRoutes(present, size);
        present = size;
        timeDefaultGateways(size);  // warm-up
        timeIp();
        std::vector<double> library, release, ip;
        for (int run = 0; run < kRuns; ++run) {
            const LibraryTimes times = timeDefaultGateways(size);
            library.push_back(times.list);
            release.push_back(times.release);
            ip.push_back(timeIp());
        }
        const double libraryMedian = median(library);
        const double ipMedian = median(ip);
        std::printf("%8d %18.3f %14.3f %8.2f %14.3f %16.3f\n", size, libraryMedian, ipMedian,
                    libraryMedian / ipMedian, libraryMedian * 1000.0 / size, median(release));
    }
    return 0;
}
