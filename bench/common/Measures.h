#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// What the benchmarks measure of a process and of the machine, and how they judge a target.
// Thread: any; every call reads /proc or a clock and blocks only where stated.
namespace bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start, Clock::time_point end);

// CPU time of `pid` (0: this process), all its threads, in seconds; -1 when it has ended.
double processCpuSeconds(pid_t pid = 0);

// VmRSS or VmHWM of `pid` (0: this process), in MB; 0 when it cannot be read.
double memoryMegabytes(const std::string& field, pid_t pid = 0);

// CPU time that the hypervisor took from this machine's processors, all together, in seconds.
double machineStealSeconds();

// The one-minute load average of the machine, which shows how busy the other cores were.
std::string loadAverage();

// CPU time used over a stretch of idle seconds, in total and in each second (a busy machine
// shows as a few costly seconds).
struct IdleCpu {
    double total = 0;
    std::vector<double> perSecond;
    double machineSteal = 0;
    int seconds = 0;

    double percent() const { return total / seconds * 100.0; }
};

// Samples `cpuSeconds` once a second for `seconds` seconds; blocks that long.
IdleCpu sampleIdleCpu(const std::function<double()>& cpuSeconds, int seconds);

// "idle CPU: ..." and the per-second line, for `who`.
void printIdleCpu(const char* who, const IdleCpu& cpu);

const char* verdict(bool met);

}  // namespace bench
