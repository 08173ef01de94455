#!/usr/bin/env bash
# Builds and runs the engine benchmark (as root: it makes network namespaces); arguments go to it.
set -e; cd "$(dirname "$0")/.." && ./scripts/setup.sh && cmake -S bench/engine -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build-bench --target ostrel_engine_bench -j4 >/dev/null && exec build-bench/ostrel_engine_bench "$@"
