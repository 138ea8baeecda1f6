#!/usr/bin/env bash
# Renews docs/window.png, the README's picture of the window during a run,
# from the look test (offscreen, no drives needed).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${TARNWICK_BUILD_DIR:-build}"
cmake --build "$build" --target app_test >/dev/null
QT_QPA_PLATFORM=offscreen TARNWICK_SCREENSHOT_DIR="$PWD/docs" "$build/tests/app/app_test" --gtest_filter='Look.*' >/dev/null
echo "docs/window.png renewed"
