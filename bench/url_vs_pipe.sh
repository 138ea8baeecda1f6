#!/usr/bin/env bash
# Write throughput of the write job from a local http:// address against
# the same write from the file, and against the pipeline a user would type
# (`curl -s URL | xz -T0 -dc | dd of=DEV bs=1M oflag=direct`; `curl -s URL |
# dd ...` for the raw image). The server is the tests' own (image_server.py,
# on 127.0.0.1), for both sides; every round of the write job starts with an
# empty download cache, so it downloads (and keeps its copy) each time. One
# loop device over a file on a real disk. Needs root.
#
#   bench/url_vs_pipe.sh [path/to/write_bench] [image-MiB] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../build/bench/write_bench}"
size_mib="${2:-256}"
rounds="${3:-3}"
folder="${WRITE_BENCH_DIR:-$(dirname "$bench")}"

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices)" >&2; exit 1; }
[ -x "$bench" ] || { echo "no write_bench at $bench (build the write_bench target)" >&2; exit 1; }
case "$(stat -f -c %T "$folder")" in
  tmpfs|ramfs) echo "$folder is in memory; set WRITE_BENCH_DIR to a folder on a disk" >&2; exit 1 ;;
esac

served="$(mktemp -d "$folder/url-bench-XXXXXX")"
drive_file="$(mktemp "$folder/url-bench-drive-XXXXXX.img")"
device=""
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  [ -n "$device" ] && losetup -d "$device" || true
  rm -rf "$served" "$drive_file"
}
trap cleanup EXIT

# Compressible but not trivial, as in compressed_vs_pipe.sh.
head -c $(( size_mib * 1024 * 1024 * 3 / 4 * 3 / 4 )) /dev/urandom | base64 -w 0 \
  | head -c $(( size_mib * 1024 * 1024 * 3 / 4 )) > "$served/part"
python3 - "$served/part" "$served/disk.img" "$size_mib" <<'PY'
import sys
src, dst, mib = open(sys.argv[1], 'rb'), open(sys.argv[2], 'wb'), int(sys.argv[3])
for _ in range(mib):
    dst.write(src.read(786432).ljust(786432, b'A') + bytes(262144))
PY
rm -f "$served/part"
xz -q -3 -T0 --block-size=16MiB -k "$served/disk.img"
cat "$served/disk.img" "$served/disk.img.xz" > /dev/null  # in the page cache
dd if=/dev/zero of="$drive_file" bs=1M count=$(( size_mib + 16 )) conv=fsync status=none
device="$(losetup --find --show --direct-io=on "$drive_file")"

python3 "$here/../tests/remote/image_server.py" "$served" > "$served/_port" &
server=$!
for _ in $(seq 1 50); do [ -s "$served/_port" ] && break; sleep 0.1; done
port="$(head -1 "$served/_port")"
echo "image $size_mib MiB (.xz $(( $(stat -c %s "$served/disk.img.xz") >> 20 )) MiB), drive $device over a file in" \
     "$folder ($(stat -f -c %T "$folder")), server on 127.0.0.1:$port, $rounds rounds, $(nproc) cores"

now() { date +%s.%N; }
since() { awk -v a="$1" -v e="$(now)" 'BEGIN { printf "%.3f", e - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mbs() { awk -v s="$1" -v m="$2" 'BEGIN { printf "%.1f", m * 1.048576 / s }'; }
ours() {  # the write job from $1 (a file or an address), with an empty cache; prints seconds
  local cache; cache="$(mktemp -d "$folder/url-bench-cache-XXXXXX")"
  XDG_CACHE_HOME="$cache" no_proxy=127.0.0.1 "$bench" "$1" "$device" | awk '{ print $3 }'
  rm -rf "$cache"
}
pipe() {  # curl into the decoder (or none) into dd; prints seconds
  local name="$1" start; start=$(now)
  if [ "$name" = disk.img.xz ]; then
    curl -s --noproxy 127.0.0.1 "http://127.0.0.1:$port/$name" | xz -T0 -dc \
      | dd of="$device" bs=1M iflag=fullblock oflag=direct conv=fsync status=none
  else
    curl -s --noproxy 127.0.0.1 "http://127.0.0.1:$port/$name" \
      | dd of="$device" bs=1M iflag=fullblock oflag=direct conv=fsync status=none
  fi
  since "$start"
}

for name in disk.img disk.img.xz; do
  file=(); url=(); piped=(); ratios=()
  for round in $(seq 1 "$rounds"); do
    f=$(ours "$served/$name"); u=$(ours "http://127.0.0.1:$port/$name"); p=$(pipe "$name")
    file+=("$f"); url+=("$u"); piped+=("$p")
    ratios+=("$(awk -v u="$u" -v p="$p" 'BEGIN { printf "%.3f", p / u }')")
    echo "  $name, round $round: write job from the file ${f}s, from the address ${u}s, pipeline ${p}s"
  done
  echo "$name: from the file $(mbs "$(median "${file[@]}")" "$size_mib") MB/s," \
       "from the address $(mbs "$(median "${url[@]}")" "$size_mib") MB/s," \
       "pipeline $(mbs "$(median "${piped[@]}")" "$size_mib") MB/s," \
       "ratio address/pipeline (median of pairs) $(median "${ratios[@]}")"
done
