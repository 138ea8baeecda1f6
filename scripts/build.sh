#!/usr/bin/env bash
# Configures and builds into build/ (the program is build/tarnwick), or into
# $TARNWICK_BUILD_DIR with the extra CMake options of $TARNWICK_CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build="${TARNWICK_BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TARNWICK_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
