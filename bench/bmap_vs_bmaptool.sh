#!/usr/bin/env bash
# First an image laid out as the block-map tool's own test image (800 KiB,
# 117 of 201 blocks mapped) with its map in every format version (1.0 to
# 1.4, 2.0, and 2.0 made with --no-checksum) and in its raw, gzip, xz,
# bzip2 and zstd forms, each written to a loop device by the write job and
# by `bmaptool copy`. Then a 1 GiB image with 10 % of it mapped, written by
# the write job with its block map, by `bmaptool copy` with the same map,
# and by the write job without the map; then the real-capacity check on the
# same loop device. Prints the seconds of each and the ratios. Needs root.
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
small="$(mktemp -d "$folder/bmap-bench-small-XXXXXX")"
device=""
small_device=""
cleanup() {
  [ -n "$device" ] && losetup -d "$device" || true
  [ -n "$small_device" ] && losetup -d "$small_device" || true
  rm -f "$image" "$image.bmap" "$drive"
  rm -rf "$small"
}
trap cleanup EXIT

now() { date +%s.%N; }
best() { sort -g | head -1; }

# The tool's test image, its maps of every version and its compressed forms.
python3 - "$small/test.image" <<'PY'
import os, sys
blocks = [(0, 1), (3, 5), (9, 10), (12, 12), (15, 18), (20, 20), (22, 22), (24, 24), (30, 32), (34, 35), (40, 40),
          (42, 43), (45, 45), (47, 47), (49, 50), (52, 53), (55, 56), (60, 63), (65, 67), (70, 70), (72, 72), (78, 80),
          (82, 83), (85, 85), (88, 88), (90, 91), (96, 96), (98, 105), (111, 111), (114, 116), (119, 133), (135, 135),
          (137, 137), (140, 140), (142, 144), (146, 147), (150, 151), (155, 155), (157, 157), (159, 160), (163, 174),
          (177, 177), (181, 186), (188, 189), (191, 191), (193, 193), (195, 195), (198, 199)]
with open(sys.argv[1], "wb") as f:
    f.truncate(821752)
    for first, last in blocks:
        f.seek(first * 4096)
        f.write(os.urandom((last - first + 1) * 4096))
PY
versions="$here/../tests/jobs/bmap_versions.py"
bmaptool -q create -o "$small/v2.0.bmap" "$small/test.image"
bmaptool -q create --no-checksum -o "$small/vno-checksum.bmap" "$small/test.image"
for v in 1.0 1.2 1.3 1.4; do python3 "$versions" "$small/v2.0.bmap" "$small/test.image" "$v" "$small/v$v.bmap"; done
gzip -k -9 "$small/test.image"; xz -k -T1 "$small/test.image"; bzip2 -k "$small/test.image"; zstd -q -k "$small/test.image"
dd if=/dev/zero of="$small/drive" bs=1M count=2 status=none
small_device="$(losetup --find --show --direct-io=on "$small/drive")"
echo "tool's test image: 821752 bytes, 117 of 201 blocks mapped; drive $small_device; best of $rounds rounds"
printf '%-12s %-5s %10s %10s %7s\n' map form tarnwick bmaptool ratio
for v in 1.0 1.2 1.3 1.4 2.0 no-checksum; do
  cp "$small/v$v.bmap" "$small/test.image.bmap"
  for form in "" .gz .xz .bz2 .zst; do
    ours=(); theirs=()
    for r in $(seq "$rounds"); do
      ours+=("$("$bench" write "$small/test.image$form" "$small_device" | cut -d' ' -f2)")
      t0=$(now); bmaptool -q copy --bmap "$small/test.image.bmap" "$small/test.image$form" "$small_device"; t1=$(now)
      theirs+=("$(echo "$t1 - $t0" | bc -l)")
    done
    o=$(printf '%s\n' "${ours[@]}" | best); t=$(printf '%s\n' "${theirs[@]}" | best)
    printf '%-12s %-5s %9.3fs %9.3fs %6.1fx\n' "$v" "${form:-raw}" "$o" "$t" "$(echo "$t / $o" | bc -l)"
  done
done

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
