// How long the engine takes from `start` to the tunnel address, next to a bare OpenVPN client
// driven to CONNECTED through its management interface, both against the test network's local
// OpenVPN server; then the engine's CPU use while connected and idle, and its peak memory.
// Needs root (network namespaces). Prints the figures; judges nothing but the stated targets.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "EngineSession.h"
#include "ManagementClient.h"
#include "Measures.h"
#include "Median.h"
#include "NetNamespace.h"
#include "OpenVpnTestNetwork.h"
#include "Options.h"
#include "Shell.h"

using bench::Clock;
using bench::secondsSince;
using bench::verdict;
using testsupport::median;
using testsupport::NetNamespace;
using testsupport::OpenVpnTestNetwork;

namespace {

// Each target is compared with a median or a measured figure below; a missed target only prints
// its verdict, and the exit status stays 0.
const double kTargetExtraSeconds = 0.15;
const double kTargetIdleCpuPercent = 0.2;
const double kTargetPeakMegabytes = 12.0;

// One bare client session: seconds from its launch to CONNECTED.
double bareRun(const OpenVpnTestNetwork& network, int port) {
    // The client is built and the namespace entered before the clock starts, so neither is counted
    // in the measured seconds.
    testsupport::OpenVpnTestClient client(network, network.clientConfig(), port);
    NetNamespace::Enter inClientNamespace(network.clientNamespace());
    const Clock::time_point start = Clock::now();
    // One deadline covers both connecting to the management interface and waiting for CONNECTED:
    // 30 s from launch in all.
    const Clock::time_point deadline = start + std::chrono::seconds(30);
    client.launch();
    testsupport::ManagementClient management;
    management.connect(port, deadline);
    management.send("state on");
    management.readUntil("CONNECTED,SUCCESS", network.userName(), network.password(), deadline);
    // The time is taken before stop, so the client's shutdown is not counted.
    const double seconds = secondsSince(start, Clock::now());
    client.stop();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options{7};
    if (!bench::readOptions(argc, argv, options)) {
        // Exit status 2 for bad options, 1 for any exception during the benchmark, 0 otherwise.
        return 2;
    }

    try {
        testsupport::TempDir work("enginebench");
        bench::EngineOutputToFiles engineOutput(work);
        // Read before the server starts and before any engine runs, so it is the harness's own
        // footprint, printed beside the peak.
        const double residentAtStart = bench::memoryMegabytes("VmRSS");
        OpenVpnTestNetwork network;
        network.startServer();

        std::printf(
            "OpenVPN 2.6 client and server in two network namespaces joined by a veth "
            "link; %d runs\n\n",
            options.runs);
        std::printf("%-5s %-33s %-28s %s\n", "run", "engine: start -> tunnel address",
                    "bare: launch -> CONNECTED", "engine / bare");
        std::vector<double> engine, bare;
        for (int run = 0; run < options.runs; ++run) {
            // Within a run the bare client goes first and the engine right after; each run gets
            // its own management port, 7505 for the first and 7511 for the seventh.
            bare.push_back(bareRun(network, 7505 + run));
            engine.push_back(bench::engineStartSeconds(network, work));
            // to_string prints six decimals and substr keeps five characters: 1.234567 becomes
            // "1.234 s", 12.345678 becomes "12.34 s".
            std::printf("%-5d %-33s %-28s %.1fx\n", run + 1,
                        (std::to_string(engine.back()).substr(0, 5) + " s").c_str(),
                        (std::to_string(bare.back()).substr(0, 5) + " s").c_str(),
                        engine.back() / bare.back());
            // Flushing each row shows progress while the remaining runs continue.
            std::fflush(stdout);
        }
        const double engineMedian = median(engine);
        const double bareMedian = median(bare);
        // Positive when the engine is slower: medians of 1.30 s and 1.20 s give +0.100 s, within
        // the 0.15 s target.
        const double difference = engineMedian - bareMedian;
        std::printf("\nmedian: engine %.3f s, bare %.3f s, difference %+.3f s, ratio %.1fx\n",
                    engineMedian, bareMedian, difference, engineMedian / bareMedian);
        std::printf(
            "  start -> tunnel address: engine %.2f s beside bare %.2f s; target engine <= "
            "bare + %.2f s: %s\n",
            engineMedian, bareMedian, kTargetExtraSeconds,
            verdict(difference <= kTargetExtraSeconds));

        std::printf("\nidle while connected, %d s...\n", options.idleSeconds);
        std::fflush(stdout);
        const bench::IdleCpu cpu = bench::engineIdleCpu(network, work, options.idleSeconds);
        const double percent = cpu.percent();
        bench::printIdleCpu("engine", cpu);
        std::printf("  target: <= %.1f %%: %s\n", kTargetIdleCpuPercent,
                    verdict(percent <= kTargetIdleCpuPercent));

        // VmHWM is the high-water mark of this whole process, so the peak includes the harness and
        // every engine start above, not only the idle phase.
        const double peak = bench::memoryMegabytes("VmHWM");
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
