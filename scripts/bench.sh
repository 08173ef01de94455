#!/usr/bin/env bash
# Builds and runs the benchmarks (needs root). Each benchmark makes its own network namespace,
# which vanishes when it ends; the host's routes are not touched.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF >/dev/null
cmake --build build-bench -j 4 --target kestrin_bench
build-bench/bench/kestrin_bench
