#!/usr/bin/env bash
# Builds the Debian package of Tarnwick: the program, its drive helper and
# its launcher in build/ (or $TARNWICK_BUILD_DIR), then `cpack -G DEB`. The package lands in
# that folder as tarnwick_<version>_<arch>.deb; install it with
#   sudo apt install ./build/tarnwick_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
version=$(sed -n 's/^project(Tarnwick VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
if ! head -n1 packaging/changelog | grep -q "^tarnwick ($version) "; then
  echo "packaging/changelog: its first entry is not for version $version; add one" >&2
  exit 1
fi
build="${TARNWICK_BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TARNWICK_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarnwick tarnwick-helper tarnwick-launcher
targets=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \(tarnwick-cli\)$/\1/p')
[ -z "$targets" ] || cmake --build "$build" -j"$(nproc)" --target $targets
(cd "$build" && cpack -G DEB)
ls "$build"/tarnwick_*.deb
