// Times the DefaultGateways export on routing tables of 100, 1,000 and 10,000 routes beside the
// time `ip -4 route show` takes on the same table. Runs as root in a network namespace of its
// own, removed when the benchmark ends: the host's table is never touched.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Median.h"
#include "NetNamespace.h"
#include "Shell.h"
#include "bridges/NativeRouteManagerAPI.h"

using testsupport::median;
using testsupport::runProgram;

namespace {

constexpr int kRuns = 15;
constexpr int kPeakRuns = 5;  // peak memory is steady: fewer forked runs suffice
const int kSizes[] = {100, 1000, 10000};

using Clock = std::chrono::steady_clock;

// Adds gateway routes 11.x.y.0/24 number `from` to `to` - 1 in one `ip -batch`.
void addRoutes(const testsupport::TempDir& work, int from, int to) {
    std::string batch;
    for (int i = from; i < to; ++i) {
        batch += "route add 11." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                 ".0/24 via 10.0.0.2\n";
    }
    const std::string path = work.file("routes.batch");
    testsupport::writeFile(path, batch);
    if (runProgram({"ip", "-batch", path}) != 0) {
        throw std::runtime_error("failed to add routes " + std::to_string(from) + " to " +
                                 std::to_string(to));
    }
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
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
        throw std::runtime_error("DefaultGateways listed " + std::to_string(count) +
                                 " routes, expected " + std::to_string(expected));
    }
    ReleaseArray(gateways);
    return {milliseconds(listed - start), milliseconds(Clock::now() - listed)};
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when absent.
long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            return std::stol(line.substr(length + 1));
        }
    }
    return -1;
}

// Peak resident memory the DefaultGateways call adds, in bytes, measured in a forked child whose
// peak is first reset to its current size (clear_refs 5), so the parent's history does not count.
double peakIncrease(int expected) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        long increase = -1;
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKb("VmRSS");
        int count = 0;
        GateWayInfo* gateways = DefaultGateways(&count);
        const long peak = statusKb("VmHWM");
        if (gateways != nullptr && count == expected && before >= 0 && peak >= 0) {
            increase = (peak - before) * 1024;
        }
        ReleaseArray(gateways);
        const ssize_t written = ::write(pipeEnds[1], &increase, sizeof increase);
        ::_exit(written == sizeof increase ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    long increase = -1;
    const ssize_t got = child > 0 ? ::read(pipeEnds[0], &increase, sizeof increase) : -1;
    ::close(pipeEnds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (got != sizeof increase || increase < 0) {
        throw std::runtime_error("peak memory of DefaultGateways could not be measured");
    }
    return static_cast<double>(increase);
}

double timeIp() {
    const Clock::time_point start = Clock::now();
    const int status = runProgram({"ip", "-4", "route", "show"});
    const double elapsed = milliseconds(Clock::now() - start);
    if (status != 0) {
        throw std::runtime_error("ip -4 route show failed");
    }
    return elapsed;
}

void measure() {
    testsupport::TempDir work("kestrinbench");
    testsupport::NetNamespace ns("kbench");
    ns.execOrThrow(
        "ip link add kbench0 type veth peer name kbench1 && ip addr add 10.0.0.1/24 dev kbench0"
        " && ip link set kbench0 up && ip link set kbench1 up");
    // The library and the `ip` runs it starts read the namespace's table.
    testsupport::NetNamespace::Enter inside(ns);

    std::printf("DefaultGateways against `ip -4 route show`, medians of %d runs each\n", kRuns);
    std::printf("%8s %18s %14s %8s %14s %16s %12s %12s %10s\n", "routes", "DefaultGateways ms",
                "ip ms", "ratio", "us per route", "ReleaseArray ms", "peak MB", "array MB",
                "peak/array");
    int present = 0;
    for (int size : kSizes) {
        addRoutes(work, present, size);
        present = size;
        timeDefaultGateways(size);  // warm-up
        timeIp();
        std::vector<double> library, release, ip, peak;
        for (int run = 0; run < kRuns; ++run) {
            const LibraryTimes times = timeDefaultGateways(size);
            library.push_back(times.list);
            release.push_back(times.release);
            ip.push_back(timeIp());
            if (run < kPeakRuns) peak.push_back(peakIncrease(size));
        }
        const double libraryMedian = median(library);
        const double ipMedian = median(ip);
        const double arrayBytes = static_cast<double>(size) * sizeof(GateWayInfo);
        const double peakMedian = median(peak);
        std::printf("%8d %18.3f %14.3f %8.2f %14.3f %16.3f %12.1f %12.1f %10.2f\n", size,
                    libraryMedian, ipMedian, libraryMedian / ipMedian,
                    libraryMedian * 1000.0 / size, median(release), peakMedian / 1e6,
                    arrayBytes / 1e6, peakMedian / arrayBytes);
    }
}

}  // namespace

int main() {
    if (!testsupport::haveNetAdmin()) {
        std::fprintf(stderr, "kestrin_bench needs root: it makes a network namespace\n");
        return 2;
    }
    try {
        measure();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
