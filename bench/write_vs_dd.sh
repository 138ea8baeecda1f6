#!/usr/bin/env bash
# Write throughput of the write job against dd writing the same image past
# the page cache (bs=1M oflag=direct conv=fsync), on one loop device and on
# four side by side, each over a file on a real disk. Needs root.
#
#   bench/write_vs_dd.sh [path/to/write_bench] [image-MiB] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../build/bench/write_bench}"
size_mib="${2:-512}"
rounds="${3:-3}"
folder="${WRITE_BENCH_DIR:-$(dirname "$bench")}"

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices)" >&2; exit 1; }
[ -x "$bench" ] || { echo "no write_bench at $bench (build the write_bench target)" >&2; exit 1; }
case "$(stat -f -c %T "$folder")" in
  tmpfs|ramfs) echo "$folder is in memory; set WRITE_BENCH_DIR to a folder on a disk" >&2; exit 1 ;;
esac

image="$(mktemp "$folder/write-bench-XXXXXX.img")"
files=()
devices=()
cleanup() {
  for d in "${devices[@]}"; do losetup -d "$d" || true; done
  rm -f "$image" "${files[@]}"
}
trap cleanup EXIT

head -c $(( size_mib * 1024 * 1024 )) /dev/urandom > "$image"
cat "$image" > /dev/null  # in the page cache, as for every drive after the first
for i in 1 2 3 4; do
  f="$(mktemp "$folder/write-bench-drive-XXXXXX.img")"
  files+=("$f")
  dd if=/dev/zero of="$f" bs=1M count=$(( size_mib + 16 )) conv=fsync status=none
  devices+=("$(losetup --find --show --direct-io=on "$f")")
done
echo "image $size_mib MiB, drives ${devices[*]} over files in $folder ($(stat -f -c %T "$folder")), $rounds rounds"

now() { date +%s.%N; }
dd_to() {  # dd of the image to each named device at once; prints seconds
  local start end pids=()
  start=$(now)
  for d in "$@"; do dd if="$image" of="$d" bs=1M oflag=direct conv=fsync status=none & pids+=($!); done
  wait "${pids[@]}"
  end=$(now)
  awk -v a="$start" -v e="$end" 'BEGIN { printf "%.3f", e - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for n in 1 4; do
  set -- "${devices[@]:0:$n}"
  ours=(); theirs=(); ratios=()
  for round in $(seq 1 "$rounds"); do
    read -r _ _ seconds < <("$bench" "$image" "$@")
    ddseconds=$(dd_to "$@")
    ours+=("$seconds"); theirs+=("$ddseconds")
    ratios+=("$(awk -v w="$seconds" -v d="$ddseconds" 'BEGIN { printf "%.3f", d / w }')")
    echo "  $n drive(s), round $round: write job ${seconds}s, dd ${ddseconds}s"
  done
  mb=$(( size_mib * n ))
  echo "$n drive(s): write job $(awk -v s="$(median "${ours[@]}")" -v m=$mb 'BEGIN { printf "%.1f", m * 1.048576 / s }') MB/s," \
       "dd $(awk -v s="$(median "${theirs[@]}")" -v m=$mb 'BEGIN { printf "%.1f", m * 1.048576 / s }') MB/s," \
       "ratio write job/dd (median of pairs) $(median "${ratios[@]}")"
done
