#!/usr/bin/env bash
# Write throughput of the write job with compressed images (.zst and a .xz
# of several blocks) against the decoder's own tool piped into dd
# (`zstd -dc IMAGE | dd of=DEV bs=1M oflag=direct`, `xz -T0 -dc IMAGE | dd ...`;
# for four drives the pipe is split by tee into four dd's), on one loop
# device and on four side by side, each over a file on a real disk. Also
# prints the decoders' own speed (to /dev/null), which tells whether the
# drives or the decoder are the limit.
#
# Then each drive at its own pace: one fast loop drive (over a file on the
# disk, then in memory) and three slow ones (loop devices over FaultyFile,
# the tests' FUSE file, writing at SLOW_RATE bytes a second) written from
# the .zst side by side, each drive's rate against min(its own rate, the
# decoder's), its own rate measured alone from the raw image, the
# decoder's as the write job's onto a drive in memory. And the peak resident memory of a
# write of a smaller .zst to 32 loop drives against 40 MB + 2 MiB a drive.
# Spill files go to XDG_CACHE_HOME (default: a folder beside the drives).
# Needs root and /dev/fuse.
#
#   bench/compressed_vs_pipe.sh [path/to/write_bench] [image-MiB] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../build/bench/write_bench}"
size_mib="${2:-256}"
rounds="${3:-3}"
folder="${WRITE_BENCH_DIR:-$(dirname "$bench")}"
faulty="${FAULTY_FILE:-$(dirname "$bench")/../tests/jobs/FaultyFile}"
slow_rate="${SLOW_RATE:-16000000}"

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices)" >&2; exit 1; }
[ -x "$bench" ] || { echo "no write_bench at $bench (build the write_bench target)" >&2; exit 1; }
[ -x "$faulty" ] || { echo "no FaultyFile at $faulty (build the FaultyFile target, or set FAULTY_FILE)" >&2; exit 1; }
case "$(stat -f -c %T "$folder")" in
  tmpfs|ramfs) echo "$folder is in memory; set WRITE_BENCH_DIR to a folder on a disk" >&2; exit 1 ;;
esac

raw="$(mktemp "$folder/compressed-bench-XXXXXX.img")"
files=("$raw" "$raw.zst" "$raw.xz" "$raw.small.zst")
devices=()
slow_devices=()
memory_devices=()
ram_device=""
servers=()
mounts=()
cache="$(mktemp -d "$folder/compressed-bench-cache-XXXXXX")"
export XDG_CACHE_HOME="${XDG_CACHE_HOME:-$cache}"
cleanup() {
  for d in "${devices[@]}" "${slow_devices[@]}" "${memory_devices[@]}" $ram_device; do losetup -d "$d" || true; done
  for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for m in "${mounts[@]}"; do umount -l "$m/mnt" 2>/dev/null || true; rm -rf "$m"; done
  rm -f "${files[@]}"
  rm -rf "$cache"
}
trap cleanup EXIT

# Compressible but not trivial: random bytes as base64 text, a quarter of
# every MiB zeros, as file-system images have free space.
head -c $(( size_mib * 1024 * 1024 * 3 / 4 * 3 / 4 )) /dev/urandom | base64 -w 0 \
  | head -c $(( size_mib * 1024 * 1024 * 3 / 4 )) > "$raw.part"
python3 - "$raw.part" "$raw" "$size_mib" <<'PY'
import sys
src, dst, mib = open(sys.argv[1], 'rb'), open(sys.argv[2], 'wb'), int(sys.argv[3])
for _ in range(mib):
    dst.write(src.read(786432).ljust(786432, b'A') + bytes(262144))
PY
rm -f "$raw.part"
zstd -q -3 -T0 -c "$raw" > "$raw.zst"
xz -q -3 -T0 --block-size=16MiB -c "$raw" > "$raw.xz"
cat "$raw.zst" "$raw.xz" > /dev/null  # in the page cache
for i in 1 2 3 4; do
  f="$(mktemp "$folder/compressed-bench-drive-XXXXXX.img")"
  files+=("$f")
  dd if=/dev/zero of="$f" bs=1M count=$(( size_mib + 16 )) conv=fsync status=none
  devices+=("$(losetup --find --show --direct-io=on "$f")")
done
echo "image $size_mib MiB (.zst $(( $(stat -c %s "$raw.zst") >> 20 )) MiB, .xz $(( $(stat -c %s "$raw.xz") >> 20 )) MiB)," \
     "drives ${devices[*]} over files in $folder ($(stat -f -c %T "$folder")), $rounds rounds, $(nproc) cores"

now() { date +%s.%N; }
since() { awk -v a="$1" -v e="$(now)" 'BEGIN { printf "%.3f", e - a }'; }
decoder() { case "$1" in zst) echo "zstd -q -dc" ;; xz) echo "xz -T0 -dc" ;; esac; }
pipe_to() {  # the decoder's tool into one dd per device (tee for more); prints seconds
  local kind="$1" start; shift
  local dd_args="bs=1M iflag=fullblock oflag=direct conv=fsync status=none"
  start=$(now)
  if [ $# -eq 1 ]; then
    $(decoder "$kind") "$raw.$kind" | dd of="$1" $dd_args
  else
    local last="${!#}" tees=()
    for d in "${@:1:$#-1}"; do tees+=(">(dd of=$d $dd_args)"); done
    eval "$(decoder "$kind") \"$raw.$kind\" | tee ${tees[*]} | dd of=$last $dd_args"
    wait
  fi
  since "$start"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mbs() { awk -v s="$1" -v m="$2" 'BEGIN { printf "%.1f", m * 1.048576 / s }'; }

for kind in zst xz; do
  start=$(now); $(decoder "$kind") "$raw.$kind" > /dev/null; decode=$(since "$start")
  echo "$kind: decoder alone $(mbs "$decode" "$size_mib") MB/s"
  one_rate=""
  for n in 1 4; do
    set -- "${devices[@]:0:$n}"
    ours=(); theirs=(); ratios=()
    for round in $(seq 1 "$rounds"); do
      read -r _ _ seconds < <("$bench" "$raw.$kind" "$@")
      pipeseconds=$(pipe_to "$kind" "$@")
      ours+=("$seconds"); theirs+=("$pipeseconds")
      ratios+=("$(awk -v w="$seconds" -v d="$pipeseconds" 'BEGIN { printf "%.3f", d / w }')")
      echo "  $kind, $n drive(s), round $round: write job ${seconds}s, pipeline ${pipeseconds}s"
    done
    per_drive=$(mbs "$(median "${ours[@]}")" "$size_mib")
    [ "$n" -eq 1 ] && one_rate=$per_drive
    echo "$kind, $n drive(s): write job $per_drive MB/s per drive, pipeline $(mbs "$(median "${theirs[@]}")" "$size_mib") MB/s per drive," \
         "ratio write job/pipeline (median of pairs) $(median "${ratios[@]}")" \
         "$( [ "$n" -gt 1 ] && awk -v p="$per_drive" -v o="$one_rate" 'BEGIN { printf ", per drive against one drive %.3f", p / o }')"
  done
done

# Each drive at its own pace: a fast loop drive and three slow sticks.
per_drive() {  # write_bench's line for one device
  awk -v d="$1" '$1 == "drive" && $2 == d { print $3 }'
}
for i in 1 2 3; do
  m="$(mktemp -d "$folder/compressed-bench-slow-XXXXXX")"
  mounts+=("$m"); mkdir "$m/mnt"
  "$faulty" "$m/mnt" --backing "$m/backing" --size $(( (size_mib + 16) * 1024 * 1024 )) --write-rate "$slow_rate" &
  servers+=($!)
  for _ in $(seq 100); do [ -e "$m/mnt/disk" ] && break; sleep 0.1; done
  slow_devices+=("$(losetup --find --show --direct-io=on "$m/mnt/disk")")
done
# A drive in memory is never the limit: written from the .zst it shows the
# rate of Tarnwick's own decoder (libzstd, one thread), the decoder's rate
# below; zstd's own tool is printed beside it.
ram="/dev/shm/compressed-bench-ram-$$"
files+=("$ram")
truncate -s $(( (size_mib + 16) * 1024 * 1024 )) "$ram"
ram_device="$(losetup --find --show "$ram")"
start=$(now); zstd -q -dc "$raw.zst" > /dev/null; tool_rate=$(mbs "$(since "$start")" "$size_mib")
decoder_rate=$("$bench" "$raw.zst" "$ram_device" | per_drive "$ram_device")
slow_own=$("$bench" "$raw" "${slow_devices[0]}" | per_drive "${slow_devices[0]}")
echo "own pace: decoder $decoder_rate MB/s (zstd's tool $tool_rate MB/s); slow drive alone from the raw image" \
     "$slow_own MB/s (FaultyFile at $slow_rate B/s); spill files in $XDG_CACHE_HOME"
for fast in "${devices[0]}" "$ram_device"; do
  fast_own=$("$bench" "$raw" "$fast" | per_drive "$fast")
  where=$([ "$fast" = "$ram_device" ] && echo "in memory" || echo "over a file in $folder")
  echo "  fast drive $fast $where: alone from the raw image $fast_own MB/s"
  for round in $(seq 1 "$rounds"); do
    out=$("$bench" "$raw.zst" "$fast" "${slow_devices[@]}")
    line="  own pace, zst, round $round:"
    for d in "$fast" "${slow_devices[@]}"; do
      rate=$(echo "$out" | per_drive "$d")
      own=$([ "$d" = "$fast" ] && echo "$fast_own" || echo "$slow_own")
      line+=" $d $rate MB/s ($(awk -v r="$rate" -v o="$own" -v c="$decoder_rate" 'BEGIN { m = o < c ? o : c; printf "%.2f", r / m }') of min(own, decoder))"
    done
    echo "$line"
  done
done

# Memory: a smaller .zst (longer than the ring) to 32 loop drives at once.
memory_mib=48
head -c $(( memory_mib * 1024 * 1024 )) "$raw" | zstd -q -3 -c > "$raw.small.zst"
for i in $(seq 1 32); do
  f="$(mktemp "$folder/compressed-bench-memory-XXXXXX.img")"
  files+=("$f")
  truncate -s $(( (memory_mib + 16) * 1024 * 1024 )) "$f"
  memory_devices+=("$(losetup --find --show "$f")")
done
out=$("$bench" "$raw.small.zst" "${memory_devices[@]}")
rss=$(echo "$out" | awk '$1 == "peak-rss-kib" { print $2 }')
limit=$(( (40000000 + 32 * 2 * 1048576) / 1024 ))
echo "memory: $memory_mib MiB .zst to 32 drives: peak resident $(( rss / 1024 )) MiB ($rss KiB)," \
     "limit 40 MB + 2 MiB a drive = $limit KiB: $( [ "$rss" -le "$limit" ] && echo within || echo OVER )"
