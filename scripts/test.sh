#!/usr/bin/env bash
# Builds Tarnwick and runs every test. The tests of the device layer and the
# jobs use real loop devices and mounts: run as root, or they skip and say so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
cd "${TARNWICK_BUILD_DIR:-build}"
# Loop-device tests share one disk and the kernel's loop numbers: a few at a
# time keep the run steady on a machine with many cores.
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
ctest --output-on-failure -j"$jobs" --timeout 900 "$@"
