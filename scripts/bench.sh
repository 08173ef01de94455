#!/usr/bin/env bash
# Builds and runs the benchmarks (as root: each makes its own network namespaces, which vanish
# when it ends; the host's routes are not touched). Arguments go to the engine and daemon
# benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target kestrin_bench ostrel_engine_bench >/dev/null
echo "=== kestrin: DefaultGateways beside ip -4 route show"
build-bench/bench/kestrin_bench
echo "=== ostrel: session start, idle CPU and memory beside a bare OpenVPN client"
build-bench/bench/engine/ostrel_engine_bench "$@"
echo "=== quillon: the daemon with the Python front end beside the engine alone; stopOpenVPN with 4,000 pushed routes beside 40; a roam and an IPv6-to-IPv4 fallback with the kill switch on beside off"
cmake --build build-bench -j "$(nproc)" --target quillon_daemon_bench >/dev/null
build-bench/bench/daemon/quillon_daemon_bench "$@"
