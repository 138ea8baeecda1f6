#!/usr/bin/env bash
# Zero throughput of the zero job's worker against dd with the same request
# size, both writing past the page cache, on one loop device (direct I/O)
# over a file on a real disk. Needs root.
#
#   bench/zero_vs_dd.sh [path/to/zero_bench] [size-MiB] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../build/bench/zero_bench}"
size_mib="${2:-1024}"
rounds="${3:-3}"
# The scratch file goes beside the benchmark binary (the build folder) unless
# ZERO_BENCH_DIR names another folder on a disk.
folder="${ZERO_BENCH_DIR:-$(dirname "$bench")}"

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices)" >&2; exit 1; }
[ -x "$bench" ] || { echo "no zero_bench at $bench (build the zero_bench target)" >&2; exit 1; }
case "$(stat -f -c %T "$folder")" in
  tmpfs|ramfs) echo "$folder is in memory; set ZERO_BENCH_DIR to a folder on a disk" >&2; exit 1 ;;
esac

file="$(mktemp "$folder/zero-bench-XXXXXX.img")"
device=""
cleanup() {
  [ -n "$device" ] && losetup -d "$device" || true
  rm -f "$file"
}
trap cleanup EXIT

# A fully written file, so that every run overwrites allocated blocks.
dd if=/dev/zero of="$file" bs=1M count="$size_mib" conv=fsync status=none
device="$(losetup --find --show --direct-io=on "$file")"
bytes=$(( size_mib * 1024 * 1024 ))
echo "device $device over $file ($size_mib MiB, $(stat -f -c %T "$folder")), $rounds rounds"

now() { date +%s.%N; }
workers=()
dds=()
for round in $(seq 1 "$rounds"); do
  read -r written seconds transfer < <("$bench" "$device")
  worker=$(awk -v b="$written" -v s="$seconds" 'BEGIN { printf "%.1f", b / s / 1e6 }')

  start=$(now)
  # dd stops with "No space left on device" at the end of the device.
  dd if=/dev/zero of="$device" bs=25M oflag=direct conv=fsync status=none 2>/dev/null || true
  end=$(now)
  ddrate=$(awk -v b="$bytes" -v a="$start" -v e="$end" 'BEGIN { printf "%.1f", b / (e - a) / 1e6 }')

  echo "round $round: ZeroWorker $worker MB/s ($written bytes in ${seconds}s, open to close); dd $ddrate MB/s"
  workers+=("$worker")
  dds+=("$ddrate")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mw=$(median "${workers[@]}")
md=$(median "${dds[@]}")
ratio=$(awk -v w="$mw" -v d="$md" 'BEGIN { printf "%.2f", w / d }')
echo "median of $rounds: ZeroWorker $mw MB/s, dd bs=25M oflag=direct conv=fsync $md MB/s, ratio ZeroWorker/dd $ratio"
