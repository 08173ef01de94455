// Times the DefaultGateways export on routing tables of 100, 1,000 and 10,000 routes beside the
// time `ip -4 route show` takes on the same table. Runs as root in a network namespace of its
// own, removed when the benchmark ends: the host's table is never touched.

#include <unistd.h>

#include <chrono>
#include <cstdio>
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
    std::printf("%8s %18s %14s %8s %14s %16s\n", "routes", "DefaultGateways ms", "ip ms", "ratio",
                "us per route", "ReleaseArray ms");
    int present = 0;
    for (int size : kSizes) {
        addRoutes(work, present, size);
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
