#!/usr/bin/env bash
# A 1 GiB image with 10 % of it mapped, written to a loop device by the
# write job with its block map, by `bmaptool copy` with the same map, and by
# the write job without the map; then the real-capacity check on the same
# loop device. Prints the seconds of each and the ratios. Needs root.
#
#   bench/bmap_vs_bmaptool.sh [path/to/bmap_bench] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../build/bench/bmap_bench}"
rounds="${2:-3}"
folder="${BMAP_BENCH_DIR:-$(dirname "$bench")}"

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices)" >&2; exit 1; }
[ -x "$bench" ] || { echo "no bmap_bench at $bench (build the bmap_bench target)" >&2; exit 1; }
command -v bmaptool >/dev/null || { echo "needs bmaptool (bmap-tools)" >&2; exit 1; }

image="$(mktemp "$folder/bmap-bench-XXXXXX.img")"
drive="$(mktemp "$folder/bmap-bench-drive-XXXXXX.img")"
device=""
cleanup() {
  [ -n "$device" ] && losetup -d "$device" || true
  rm -f "$image" "$image.bmap" "$drive"
}
trap cleanup EXIT

# 1 GiB, 10 % data: 4 MiB of random bytes at the start of every 40 MiB,
# and 1.6 MiB more at the end, as an image's file systems scatter theirs.
truncate -s 1G "$image"
for i in $(seq 0 24); do
  head -c $((4 << 20)) /dev/urandom | dd of="$image" bs=1M seek=$((i * 40 + 8)) conv=notrunc status=none
done
head -c $((1638 << 10)) /dev/urandom | dd of="$image" bs=1K seek=$(( (1 << 20) - 1638 )) conv=notrunc status=none
head -c 65536 /dev/urandom | dd of="$image" bs=64K conv=notrunc status=none
bmaptool -q create -o "$image.bmap" "$image"
cat "$image" > /dev/null  # in the page cache for every round alike
dd if=/dev/zero of="$drive" bs=1M count=1040 conv=fsync status=none
device="$(losetup --find --show --direct-io=on "$drive")"
mapped="$(grep -o '<MappedBlocksCount> *[0-9]*' "$image.bmap" | grep -o '[0-9]*$')"
echo "image 1 GiB, $((mapped * 4096 / 1048576)) MiB mapped; drive $device over $folder ($(stat -f -c %T "$folder")); $rounds rounds"

now() { date +%s.%N; }
best() { sort -g | head -1; }
with_map=(); without=(); tool=(); tool_nv=()
for r in $(seq "$rounds"); do
  with_map+=("$("$bench" write "$image" "$device" | cut -d' ' -f2)")
  t0=$(now); bmaptool -q copy --bmap "$image.bmap" "$image" "$device"; t1=$(now)
  tool+=("$(echo "$t1 - $t0" | bc -l)")
  t0=$(now); bmaptool -q copy --no-verify --bmap "$image.bmap" "$image" "$device"; t1=$(now)
  tool_nv+=("$(echo "$t1 - $t0" | bc -l)")
  without+=("$("$bench" write "$image" "$device" --no-map | cut -d' ' -f2)")
done
m=$(printf '%s\n' "${with_map[@]}" | best)
b=$(printf '%s\n' "${tool[@]}" | best)
bn=$(printf '%s\n' "${tool_nv[@]}" | best)
w=$(printf '%s\n' "${without[@]}" | best)
printf 'tarnwick with map:      %.3f s\n' "$m"
printf 'bmaptool copy:          %.3f s (--no-verify %.3f s)\n' "$b" "$bn"
printf 'tarnwick whole image:   %.3f s\n' "$w"
printf 'ratio bmaptool/tarnwick-map: %.2f x (--no-verify %.2f x)\n' "$(echo "$b / $m" | bc -l)" "$(echo "$bn / $m" | bc -l)"
printf 'ratio whole/tarnwick-map:    %.2f x\n' "$(echo "$w / $m" | bc -l)"

for r in $(seq "$rounds"); do
  "$bench" capacity "$device"
done | sort -g | head -1 | {
  read -r check writes ratio
  printf 'capacity check:          %.3f s (its 64 MiB of writes alone %.3f s, %.2f x)\n' "$check" "$writes" "$ratio"
}
