#!/usr/bin/env bash
# A Write from the window through the drive helper (the window as a plain
# user, the helper as root through a setuid stand-in for pkexec) against the
# same Write by the window in one process as root: the time from the Run
# button to the banner (the window's questions answered at once), on one
# loop device (direct I/O) over a file on a real disk. Prints figures; needs
# root and the window_child and window_elevate test targets.
#
#   bench/window_helper_vs_root.sh [build-folder] [size-MiB] [rounds] [verify|noverify]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
size_mib="${2:-1024}"
rounds="${3:-3}"
verify="${4:-noverify}"
folder="${WINDOW_BENCH_DIR:-$build}"
child="$build/window_child"
standin="$build/tests/window/window_elevate"

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices, the stand-in)" >&2; exit 1; }
[ -x "$child" ] && [ -x "$standin" ] || { echo "build the window_child and window_elevate targets" >&2; exit 1; }

work="$(mktemp -d "$folder/window-bench-XXXXXX")"
device=""
cleanup() {
  [ -n "$device" ] && losetup -d "$device" || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
install -o root -g root -m 4755 "$standin" "$work/elevate"
mkdir -m 700 "$work/home" && chown nobody "$work/home"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/stick.img"
chmod 644 "$work/stick.img"
dd if=/dev/zero of="$work/drive" bs=1M count="$size_mib" conv=fsync status=none
device="$(losetup --find --show --direct-io=on "$work/drive")"
echo "device $device over $work/drive ($size_mib MiB), image $size_mib MiB, $verify, $rounds rounds"

# Both read the image from the page cache: it is read once before.
cat "$work/stick.img" > /dev/null
seconds() { sed -n 's/^RUN //p'; }
for round in $(seq 1 "$rounds"); do
  root=$(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/home" QT_QPA_PLATFORM=offscreen \
           TARNWICK_TEST_DRIVES="$device" "$child" write "$work/stick.img" "$verify" 2>/dev/null | seconds)
  user=$(setpriv --reuid=65534 --regid=65534 --clear-groups -- env -i PATH=/usr/bin:/bin HOME="$work/home" \
           XDG_RUNTIME_DIR="$work/home" QT_QPA_PLATFORM=offscreen \
           TARNWICK_ELEVATE="$work/elevate env TARNWICK_TEST_DRIVES=$device" \
           "$child" write "$work/stick.img" "$verify" 2>/dev/null | seconds)
  awk -v r="$root" -v u="$user" -v m="$size_mib" -v n="$round" 'BEGIN {
    printf "round %d: one process as root %.2f s (%.1f MB/s), through the helper %.2f s (%.1f MB/s), ratio %.3f\n",
           n, r, m * 1.048576 / r, u, m * 1.048576 / u, u / r }'
done
