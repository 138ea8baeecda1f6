#!/usr/bin/env bash
# Builds Tarnwick and starts it. Raw drive access needs root: run this with
# sudo (sudo -E keeps your display), or start build/tarnwick with sudo later.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec ./build/tarnwick "$@"
