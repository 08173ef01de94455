// How long the engine takes from `start` to the tunnel address, next to a bare OpenVPN client
// driven to CONNECTED through its management interface, both against the test network's local
// OpenVPN server; then the engine's CPU use while connected and idle, and its peak memory.
// Needs root (network namespaces). Prints the figures; judges nothing but the stated targets.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ManagementClient.h"
#include "Median.h"
#include "NetNamespace.h"
#include "OpenVpnTestNetwork.h"
#include "Shell.h"
#include "api/ALogger.h"
#include "api/AManager.h"

using ostrel::api::AManager;
using testsupport::median;
using testsupport::NetNamespace;
using testsupport::OpenVpnTestNetwork;
using Clock = std::chrono::steady_clock;

namespace {

const double kTargetExtraSeconds = 0.7;
const double kTargetIdleCpuPercent = 0.2;
const double kTargetPeakMegabytes = 12.0;

double secondsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

double processCpuSeconds() {
    timespec now;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// VmRSS or VmHWM of this process, in MB.
double memoryMegabytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
        }
    }
    return 0;
}

// Waits, without time limit beyond `limit`, for the tunnel address of one engine session.
class TunnelWatch {
public:
    void assigned() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!at) {
            at = Clock::now();
            changed.notify_all();
        }
    }
    void trafficSeen() {
        std::lock_guard<std::mutex> lock(mutex);
        traffic = true;
        changed.notify_all();
    }
    Clock::time_point waitAssigned(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, limit, [this] { return at.has_value(); })) {
            throw std::runtime_error("the engine reported no tunnel address");
        }
        return *at;
    }
    void waitTraffic(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, limit, [this] { return traffic; })) {
            throw std::runtime_error("the engine reported no traffic counters");
        }
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::time_point> at;
    bool traffic = false;
};

// A manager as the daemon makes it: no console receiver, the events subscribed.
AManager* newManager(TunnelWatch& watch) {
    AManager* manager = AManager::CreateDefault();
    manager->setCommandReceiver(nullptr);
    manager->subscribeOnStateChanges([&watch](ostrel::api::ENotificationTypes type, const char*) {
        if (type == ostrel::api::TunnelIpAssigned) {
            watch.assigned();
        }
    });
    manager->subscribeOnTrafficStats([&watch](int, int) { watch.trafficSeen(); });
    return manager;
}

AManager::StartArguments startArguments(const OpenVpnTestNetwork& network,
                                        const testsupport::TempDir& work) {
    AManager::StartArguments arguments;
    arguments.workDir = work.path();
    arguments.openVpnPath = testsupport::kOpenVpn;
    arguments.configText = network.clientConfig();
    return arguments;
}

// One engine session: seconds from `start` to TunnelIpAssigned.
double engineRun(const OpenVpnTestNetwork& network, const testsupport::TempDir& work) {
    TunnelWatch watch;
    AManager* manager = newManager(watch);
    double seconds;
    {
        NetNamespace::Enter inClientNamespace(network.clientNamespace());
        AManager::StartArguments arguments = startArguments(network, work);
        const Clock::time_point start = Clock::now();
        manager->start(arguments);
        manager->connect(network.userName(), network.password());
        seconds = secondsSince(start, watch.waitAssigned(std::chrono::seconds(30)));
    }
    manager->disconnect();
    manager->stop();
    AManager::ReleaseDefault(manager);
    return seconds;
}

// One bare client session: seconds from its launch to CONNECTED.
double bareRun(const OpenVpnTestNetwork& network, int port) {
    testsupport::OpenVpnTestClient client(network, network.clientConfig(), port);
    NetNamespace::Enter inClientNamespace(network.clientNamespace());
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(30);
    client.launch();
    testsupport::ManagementClient management;
    management.connect(port, deadline);
    management.send("state on");
    management.readUntil("CONNECTED,SUCCESS", network.userName(), network.password(), deadline);
    const double seconds = secondsSince(start, Clock::now());
    client.stop();
    return seconds;
}

// CPU time that the hypervisor took from this machine's processors, all together, in seconds.
double machineStealSeconds() {
    std::ifstream file("/proc/stat");
    std::string cpu;
    double user, nice, system, idle, iowait, irq, softirq, steal = 0;
    file >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    return steal / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// This process's CPU time while one engine session stays connected and idle, in total and in
// each second (a busy machine shows as a few costly seconds).
struct IdleCpu {
    double total = 0;
    std::vector<double> perSecond;
    double machineSteal = 0;
};

IdleCpu idleCpu(const OpenVpnTestNetwork& network, const testsupport::TempDir& work,
                int idleSeconds) {
    TunnelWatch watch;
    AManager* manager = newManager(watch);
    {
        NetNamespace::Enter inClientNamespace(network.clientNamespace());
        AManager::StartArguments arguments = startArguments(network, work);
        manager->start(arguments);
        manager->connect(network.userName(), network.password());
    }
    watch.waitAssigned(std::chrono::seconds(30));
    watch.waitTraffic(std::chrono::seconds(30));
    // Past the temporary file's removal: only the steady state is measured.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    IdleCpu used;
    const Clock::time_point start = Clock::now();
    const double stealBefore = machineStealSeconds();
    const double before = processCpuSeconds();
    double last = before;
    for (int second = 1; second <= idleSeconds; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        const double now = processCpuSeconds();
        used.perSecond.push_back(now - last);
        last = now;
    }
    used.total = last - before;
    used.machineSteal = machineStealSeconds() - stealBefore;
    manager->disconnect();
    manager->stop();
    AManager::ReleaseDefault(manager);
    return used;
}

// The one-minute load average of the machine, which shows how busy the other cores were.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string first;
    file >> first;
    return first;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--runs N] [--idle-seconds S]   (as root)\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    int idleSeconds = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 < argc && option == "--runs") {
            runs = std::atoi(argv[++i]);
        } else if (i + 1 < argc && option == "--idle-seconds") {
            idleSeconds = std::atoi(argv[++i]);
        } else {
            return usage(argv[0]);
        }
    }
    if (runs < 1 || idleSeconds < 1) {
        return usage(argv[0]);
    }
    if (!testsupport::haveNetAdmin()) {
        std::fprintf(stderr, "the benchmark makes network namespaces: run it as root\n");
        return 2;
    }

    try {
        testsupport::TempDir work("enginebench");
        // The worker prints OpenVPN's replies to standard output, as in the daemon; they go to
        // a file here so that the figures stand alone.
        std::ofstream engineOutput(work.file("engine-output.txt"));
        struct Redirect {
            std::streambuf* previous;
            ~Redirect() { std::cout.rdbuf(previous); }
        } redirect{std::cout.rdbuf(engineOutput.rdbuf())};
        // As the daemon configures it: debug level, to a file.
        ostrel::api::ALogger::instance()->init(ostrel::api::ALogger::Debug,
                                               work.file("out/log.txt"));
        const double residentAtStart = memoryMegabytes("VmRSS");
        OpenVpnTestNetwork network;
        network.startServer();

        std::printf(
            "OpenVPN 2.6 client and server in two network namespaces joined by a veth "
            "link; %d runs\n\n",
            runs);
        std::printf("%-5s %-33s %-28s %s\n", "run", "engine: start -> tunnel address",
                    "bare: launch -> CONNECTED", "engine / bare");
        std::vector<double> engine, bare;
        for (int run = 0; run < runs; ++run) {
            bare.push_back(bareRun(network, 7505 + run));
            engine.push_back(engineRun(network, work));
            std::printf("%-5d %-33s %-28s %.1fx\n", run + 1,
                        (std::to_string(engine.back()).substr(0, 5) + " s").c_str(),
                        (std::to_string(bare.back()).substr(0, 5) + " s").c_str(),
                        engine.back() / bare.back());
            std::fflush(stdout);
        }
        const double engineMedian = median(engine);
        const double bareMedian = median(bare);
        const double difference = engineMedian - bareMedian;
        std::printf("\nmedian: engine %.3f s, bare %.3f s, difference %+.3f s, ratio %.1fx\n",
                    engineMedian, bareMedian, difference, engineMedian / bareMedian);
        std::printf("  target: engine median <= bare median + %.1f s: %s\n", kTargetExtraSeconds,
                    verdict(difference <= kTargetExtraSeconds));

        std::printf("\nidle while connected, %d s...\n", idleSeconds);
        std::fflush(stdout);
        const IdleCpu cpu = idleCpu(network, work, idleSeconds);
        const double percent = cpu.total / idleSeconds * 100.0;
        std::printf("idle CPU: %.3f s in %d s = %.3f %% of one core\n", cpu.total, idleSeconds,
                    percent);
        std::printf(
            "  per second: median %.3f %%, costliest %.3f %%; machine: load average %s, "
            "%.2f s taken by the hypervisor meanwhile\n",
            median(cpu.perSecond) * 100.0,
            *std::max_element(cpu.perSecond.begin(), cpu.perSecond.end()) * 100.0,
            loadAverage().c_str(), cpu.machineSteal);
        std::printf("  target: <= %.1f %%: %s\n", kTargetIdleCpuPercent,
                    verdict(percent <= kTargetIdleCpuPercent));

        const double peak = memoryMegabytes("VmHWM");
        std::printf(
            "\npeak resident memory: %.1f MB (%.1f MB before the first manager; the "
            "process also holds the benchmark's own harness)\n",
            peak, residentAtStart);
        std::printf("  target: <= %.0f MB: %s\n", kTargetPeakMegabytes,
                    verdict(peak <= kTargetPeakMegabytes));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
