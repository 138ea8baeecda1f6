#!/usr/bin/env bash
# A 1 GiB stick (GPT, one ext4 partition) holding 100 MiB of files, each a
# run of random bytes, a run of zeros and random bytes again: backed up by
# `tarnwick-cli create` with its block map, then written back with the
# defaults (by the map, verified) to another 1 GiB loop drive. Prints the
# blocks mapped and the best seconds of each step over the rounds. Give the
# tarnwick-cli of another build to compare builds. Needs root.
#
#   bench/create_restore_stick.sh [path/to/tarnwick-cli] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cli="${1:-$here/../build/tarnwick-cli}"
rounds="${2:-3}"
folder="${CREATE_BENCH_DIR:-$(dirname "$cli")}"

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices, mounts)" >&2; exit 1; }
[ -x "$cli" ] || { echo "no tarnwick-cli at $cli (build the tarnwick-cli target)" >&2; exit 1; }
for tool in sfdisk partx mkfs.ext4 mount bc; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

work="$(mktemp -d "$folder/create-bench-XXXXXX")"
stick="" target=""
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt" || true
  [ -n "$stick" ] && { partx -d "$stick" 2>/dev/null; losetup -d "$stick"; } || true
  [ -n "$target" ] && losetup -d "$target" || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
best() { sort -g | head -1; }

truncate -s 1G "$work/stick" "$work/target"
stick="$(losetup --find --show --direct-io=on "$work/stick")"
target="$(losetup --find --show --direct-io=on "$work/target")"
printf 'label: gpt\nstart=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' |
  sfdisk --no-reread --no-tell-kernel -q "$stick"
partx -a "$stick"
mkfs.ext4 -q -F "${stick}p1"
mkdir "$work/mnt"
mount "${stick}p1" "$work/mnt"
# 20 files of 5 MiB: 2 MiB random, 1 MiB zeros, 2 MiB random.
for i in $(seq 1 20); do
  { head -c $((2 << 20)) /dev/urandom; head -c $((1 << 20)) /dev/zero; head -c $((2 << 20)) /dev/urandom; } \
    > "$work/mnt/file$i.bin"
done
umount "$work/mnt"
echo "stick $stick: 1 GiB, ext4 holding 100 MiB of files; target $target; $(basename "$cli") from $(dirname "$cli"); best of $rounds rounds"

create=() write=() mapped=""
for r in $(seq "$rounds"); do
  rm -f "$work/stick.bin" "$work/stick.bin.bmap" "$work/stick.log"
  t0=$(now)
  out="$(env TARNWICK_TEST_DRIVES="$stick" "$cli" create --yes "$work/stick.bin" "$stick" 2>&1)"
  t1=$(now)
  create+=("$(echo "$t1 - $t0" | bc -l)")
  mapped="$(grep -o 'written: [0-9]* of [0-9]* blocks mapped' <<<"$out" | head -1)"
  t0=$(now)
  env TARNWICK_TEST_DRIVES="$target" "$cli" write --yes "$work/stick.bin" "$target" >/dev/null 2>&1
  t1=$(now)
  write+=("$(echo "$t1 - $t0" | bc -l)")
done
c=$(printf '%s\n' "${create[@]}" | best)
w=$(printf '%s\n' "${write[@]}" | best)
echo "block map: ${mapped:-none}"
printf 'create (read 1 GiB, image, map, verify): %.3f s\n' "$c"
printf 'write back by the map (and verify):      %.3f s\n' "$w"
printf 'image file on disk: %s\n' "$(du -h "$work/stick.bin" | cut -f1)"
