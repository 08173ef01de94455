#!/usr/bin/env bash
# Sets up and builds everything, then runs the daemon in the foreground on the given port
# (default 9090), from its run directory build/quillon/. Also builds the Python code of the RPC
# services (build/common/gen-py) that front ends written in Python import.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the daemon changes the host's routes and DNS servers and starts OpenVPN, so it" >&2
  echo "runs as root only: sudo ./scripts/run.sh ${1:-9090}" >&2
  exit 1
fi

./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quillon quillon_rpc_py

echo "Running the daemon as root on 127.0.0.1:${1:-9090}; it changes routes and DNS while" \
  "a connection is up. Its logs and pid files are in build/quillon/. Ctrl-C ends it."
exec build/quillon/quillon "${1:-9090}"
