#!/usr/bin/env bash
# Sets up and builds everything, then runs the daemon on the given port (default 9090).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

if [ -x build/backend/quillon ]; then
  exec build/backend/quillon "${1:-9090}"
fi
echo "Built the libraries in build/. The daemon quillon is not part of the build yet."
