/*
 * Measures a process and the machine from clocks and /proc. sampleIdleCpu reads a caller-given CPU
 * clock on fixed one-second marks from one start, and reads the hypervisor's steal over the same
 * stretch. printIdleCpu reports those samples with the current load average.
 */
#include "Measures.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Median.h"

namespace bench {

double secondsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

double processCpuSeconds(pid_t pid) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    // With pid 0 the calling process's own clock is used. Otherwise the lookup fails, for example
    // for a process that has ended, and -1 is returned.
    if (pid != 0 && ::clock_getcpuclockid(pid, &clock) != 0) {
        return -1;
    }
    timespec now;
    if (::clock_gettime(clock, &now) != 0) {
        return -1;
    }
    // For example, 2 s and 500000000 ns gives 2.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double memoryMegabytes(const std::string& field, pid_t pid) {
    std::ifstream status(pid == 0 ? "/proc/self/status"
                                  : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            // Status values are in kB. "VmHWM:   20480 kB" gives 20480 / 1024 = 20.0 MB, because
            // strtod skips the spaces and stops at " kB". Appending ':' keeps the field from
            // matching a longer name with the same prefix.
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
        }
    }
    return 0;
}

double machineStealSeconds() {
    std::ifstream file("/proc/stat");
    std::string cpu;
    double user, nice, system, idle, iowait, irq, softirq, steal = 0;
    // The first line is the machine-wide "cpu" row in clock ticks, and steal is its eighth number.
    // If the read stops early, steal keeps its 0.
    file >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    return steal / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string first;
    file >> first;
    return first;
}

IdleCpu sampleIdleCpu(const std::function<double()>& cpuSeconds, int seconds) {
    IdleCpu used;
    used.seconds = seconds;
    const Clock::time_point start = Clock::now();
    const double stealBefore = machineStealSeconds();
    const double before = cpuSeconds();
    double last = before;
    for (int second = 1; second <= seconds; ++second) {
        // Sleeping until start + n, rather than sleeping one second each time, keeps the time
        // spent sampling from piling up. Three seconds gives three deltas that add up to `total`.
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        const double now = cpuSeconds();
        used.perSecond.push_back(now - last);
        last = now;
    }
    used.total = last - before;
    used.machineSteal = machineStealSeconds() - stealBefore;
    return used;
}

void printIdleCpu(const char* who, const IdleCpu& cpu) {
    // percent() is total / seconds: 0.03 s over 30 s is 0.1 % of one core.
    std::printf("%s idle CPU: %.3f s in %d s = %.3f %% of one core\n", who, cpu.total, cpu.seconds,
                cpu.percent());
    std::printf(
        "  per second: median %.3f %%, costliest %.3f %%; machine: load average %s, "
        "%.2f s taken by the hypervisor meanwhile\n",
        testsupport::median(cpu.perSecond) * 100.0,
        *std::max_element(cpu.perSecond.begin(), cpu.perSecond.end()) * 100.0,
        loadAverage().c_str(), cpu.machineSteal);
}

const char* verdict(bool met) { return met ? "met" : "not met"; }

}  // namespace bench
