#!/usr/bin/env bash
# Configures and builds into build/ (the program is build/tarnwick).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TARNWICK_CMAKE_ARGS:-} >/dev/null
cmake --build build -j"$(nproc)"
