#!/usr/bin/env bash
# The figures of a run with many drives: the UI thread's time per monitor
# pass and the dead time with 32 drive records in the real window
# (offscreen), then a Zero run of N loop drives (dead time, peak resident
# memory) beside N dd if=/dev/zero bs=1M oflag=direct at once on the same
# loop devices. Needs root (loop devices); destroys nothing but its own files.
#
#   bench/monitor_bench.sh [path/to/monitor_bench] [drives] [size-MiB]
#
# The loop files go beside the benchmark binary (the build folder) unless
# MONITOR_BENCH_DIR names another folder on a disk.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../build/bench/monitor_bench}"
drives="${2:-8}"
size_mib="${3:-256}"
folder="${MONITOR_BENCH_DIR:-$(dirname "$bench")}"

[ -x "$bench" ] || { echo "no monitor_bench at $bench (build the monitor_bench target)" >&2; exit 1; }

echo "== monitor passes, 32 drive records, pass every 500 ms"
"$bench" passes 32 4 500 3

[ "$(id -u)" -eq 0 ] || { echo "the Zero run and dd need root (loop devices)" >&2; exit 1; }
case "$(stat -f -c %T "$folder")" in
  tmpfs|ramfs) echo "$folder is in memory; set MONITOR_BENCH_DIR to a folder on a disk" >&2; exit 1 ;;
esac

work="$(mktemp -d "$folder/monitor-bench-XXXXXX")"
devices=()
cleanup() {
  for d in "${devices[@]}"; do losetup -d "$d" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for i in $(seq 1 "$drives"); do
  fallocate -l "${size_mib}M" "$work/stick$i.img"
  device="$(losetup --find --show --direct-io=on "$work/stick$i.img")"
  devices+=("$device")
  # Discovery lists drives with at least one partition.
  echo 'type=7' | sfdisk -q "$device" 2>/dev/null
done

echo "== Zero run of $drives loop drives of $size_mib MiB through the window"
"$bench" zero "${devices[@]}"
echo "== dd on the same $drives loop drives"
"$bench" dd "${devices[@]}"
