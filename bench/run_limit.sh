#!/usr/bin/env bash
# What a run costs against what it cannot do without, side by side in one
# run of this script, each figure the median of ROUNDS rounds:
#
#  - the limit of a write with verification: the longer of the devices' own
#    work (dd writes of the image to every drive side by side, then O_DIRECT
#    reads of them side by side) and one MD5 pass of the image (md5sum, warm);
#  - the write job's write + verify (write_bench --verify) of 1 drive x 1 GiB
#    and of 8, 16 and 32 drives x 256 MiB, as a ratio to that limit, with
#    its CPU seconds and peak resident memory;
#  - the station (tarnwick-cli station) with 16 sticks plugged 0.05 s apart,
#    from a raw 256 MiB image and from its .zst: first plug to last done,
#    CPU seconds and peak memory (/usr/bin/time), beside the batch write of
#    16 drives; the cache folder's lowest room during the .zst station;
#  - 32 sticks plugged 0.05 s apart on 4 cores (taskset) from the raw image,
#    the station against a shell station (dd, then an O_DIRECT read into cmp,
#    per stick).
#
# With OTHER-BUILD, its write_bench and tarnwick-cli run in the same rounds,
# beside this build's (figures marked "other"). Loop drives over files in
# RUN_BENCH_DIR (default: a folder in the build tree), which must be on a
# disk; spill files go to a cache folder there. Needs root.
#
#   bench/run_limit.sh [BUILD] [ROUNDS] [OTHER-BUILD]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
rounds="${2:-3}"
other="${3:-}"
folder="${RUN_BENCH_DIR:-$build/run-bench}"
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices)" >&2; exit 1; }
for b in "$build" ${other:+"$other"}; do
  [ -x "$b/bench/write_bench" ] && [ -x "$b/tarnwick-cli" ] ||
    { echo "no bench/write_bench or tarnwick-cli in $b" >&2; exit 1; }
done
case "$(stat -f -c %T "$folder")" in
  tmpfs|ramfs) echo "$folder is in memory; set RUN_BENCH_DIR to a folder on a disk" >&2; exit 1 ;;
esac
command -v zstd > /dev/null || { echo "needs zstd" >&2; exit 1; }

builds=("this:$build")
[ -n "$other" ] && builds+=("other:$(cd "$other" && pwd)")
big="$folder/big.img"
small="$folder/small.img"
cache="$folder/cache"
mkdir -p "$cache"
devices=()
files=()
cleanup() {
  for d in "${devices[@]}"; do losetup -d "$d" 2> /dev/null || true; done
  rm -f "$big" "$small" "$small.zst" "${files[@]}" "$folder"/station-*.log "$folder"/time-*.txt
}
trap cleanup EXIT

head -c $((1024 << 20)) /dev/urandom > "$big"
# Compressible: a quarter zeros, the rest random.
{ head -c $((192 << 20)) /dev/urandom; head -c $((64 << 20)) /dev/zero; } > "$small"
zstd -q -1 -f "$small" -o "$small.zst"
cat "$big" "$small" "$small.zst" > /dev/null  # warm, as for every run after the first

# Drive 0 holds 1 GiB, the others 256 MiB; 16 MiB more each.
for i in $(seq 0 31); do
  f="$folder/drive-$i.img"
  files+=("$f")
  size=$((i == 0 ? 1040 : 272))
  truncate -s 0 "$f"
  fallocate -l $((size << 20)) "$f"
  devices+=("$(losetup --find --show --direct-io=on "$f")")
done
echo "drives ${devices[0]} .. ${devices[31]} over files in $folder ($(stat -f -c %T "$folder")), $rounds rounds, $(nproc) cores"

now() { date +%s.%N; }
since() { awk -v a="$1" -v e="$(now)" 'BEGIN { printf "%.3f", e - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }

# The devices' work for IMAGE on the named drives: writes side by side,
# then reads side by side; prints seconds.
devices_work() {
  local image="$1" mib start pids=()
  shift
  mib=$(($(stat -c %s "$image") >> 20))
  start=$(now)
  for d in "$@"; do dd if="$image" of="$d" bs=1M oflag=direct conv=fsync status=none & pids+=($!); done
  wait "${pids[@]}"
  pids=()
  for d in "$@"; do dd if="$d" of=/dev/null bs=1M iflag=direct count="$mib" status=none & pids+=($!); done
  wait "${pids[@]}"
  since "$start"
}
md5_pass() {
  local start
  start=$(now)
  md5sum "$1" > /dev/null
  since "$start"
}

declare -A figures
note() { figures["$1"]+="$2 "; }

# ---- batch writes -------------------------------------------------------
for round in $(seq 1 "$rounds"); do
  for shape in "1 big" "8 small" "16 small" "32 small"; do
    read -r n which <<< "$shape"
    image="$small"
    [ "$which" = big ] && image="$big"
    set -- "${devices[@]:0:$n}"
    work=$(devices_work "$image" "$@")
    md5=$(md5_pass "$image")
    limit=$(max "$work" "$md5")
    note "limit $n" "$limit"
    note "work $n" "$work"
    note "md5 $n" "$md5"
    for b in "${builds[@]}"; do
      label="${b%%:*}"
      out="$("${b#*:}/bench/write_bench" --verify "$image" "$@")"
      read -r _ _ seconds cpu <<< "$(head -1 <<< "$out")"
      rss=$(awk '/^peak-rss-kib/ { print $2 }' <<< "$out")
      note "$label wall $n" "$seconds"
      note "$label ratio $n" "$(ratio "$seconds" "$limit")"
      note "$label cpu $n" "$cpu"
      note "$label rss $n" "$((rss / 1024))"
      echo "  round $round, $n drive(s): limit ${limit}s (devices ${work}s, md5sum ${md5}s); $label ${seconds}s, cpu ${cpu}s, ${rss} KiB"
    done
  done
done

# ---- stations -----------------------------------------------------------
# Sticks at loop numbers nobody uses, attached while the station runs; one
# at a time with the station tests, which choose numbers the same way.
exec 9> /dev/shm/tarnwick-station-tests.lock
flock 9
for d in "${devices[@]}"; do losetup -d "$d"; done
devices=()
stick_numbers=()
for n in $(seq 149 -1 100); do
  [ ${#stick_numbers[@]} -eq 32 ] && break
  [ -e "/sys/block/loop$n/loop/backing_file" ] || stick_numbers+=("$n")
done
[ ${#stick_numbers[@]} -eq 32 ] || { echo "not 32 free loop numbers in 100-149" >&2; exit 1; }

# Plugs COUNT sticks 0.05 s apart (over drive-0 .. drive-COUNT-1).
plug() {
  local i
  for i in $(seq 1 "$1"); do
    losetup --direct-io=on "/dev/loop${stick_numbers[$((i - 1))]}" "$folder/drive-$((i - 1)).img"
    devices+=("/dev/loop${stick_numbers[$((i - 1))]}")
    sleep 0.05
  done
}
unplug() {
  for d in "${devices[@]}"; do losetup -d "$d" 2> /dev/null || true; done
  devices=()
  udevadm settle --timeout=10 2> /dev/null || true
}
lowest_room() {  # the cache folder's lowest free bytes while PID lives
  local low="" free
  while kill -0 "$1" 2> /dev/null; do
    free=$(df -B1 --output=avail "$cache" | tail -1)
    [ -z "$low" ] || [ "$free" -lt "$low" ] && low=$free
    sleep 0.1
  done
  echo "${low:-0}"
}

# One station of COUNT sticks from IMAGE: prints "seconds cpu peak-MiB
# lowest-room-MiB" (seconds from the first plug to its end).
station() {
  local cli="$1" image="$2" count="$3" cores="$4" log="$folder/station-$$.log" times="$folder/time-$$.txt"
  local drives="" n start pid low
  for n in "${stick_numbers[@]:0:$count}"; do drives+="${drives:+:}/dev/loop$n"; done
  rm -f "$log"
  TARNWICK_TEST_DRIVES="$drives" XDG_CACHE_HOME="$cache" taskset -c "$cores" \
    /usr/bin/time -f "%U %S %M" -o "$times" timeout 900 "$cli" station --yes --copies "$count" "$image" > "$log" 2>&1 &
  pid=$!
  until grep -q "Station ready" "$log" 2> /dev/null; do sleep 0.02; done
  lowest_room "$pid" > "$folder/room-$$.txt" &
  start=$(now)
  plug "$count"
  wait "$pid" || { echo "station failed:" >&2; tail -20 "$log" >&2; }
  local seconds
  seconds=$(since "$start")
  wait
  low=$(cat "$folder/room-$$.txt")
  rm -f "$folder/room-$$.txt"
  unplug
  read -r user sys rss < "$times"
  awk -v s="$seconds" -v u="$user" -v y="$sys" -v r="$rss" -v l="$low" \
    'BEGIN { printf "%.3f %.2f %.0f %.0f\n", s, u + y, r / 1024, l / 1048576 }'
}

# The shell station: each stick written with dd and read back past the
# cache into cmp as it arrives.
shell_station() {
  local image="$1" count="$2" cores="$3" start i pids=() mib
  mib=$(($(stat -c %s "$image") >> 20))
  start=$(now)
  for i in $(seq 1 "$count"); do
    local d="/dev/loop${stick_numbers[$((i - 1))]}"
    losetup --direct-io=on "$d" "$folder/drive-$((i - 1)).img"
    devices+=("$d")
    taskset -c "$cores" sh -c "dd if='$image' of='$d' bs=1M oflag=direct conv=fsync status=none &&
      dd if='$d' bs=1M iflag=direct count=$mib status=none | cmp -s - '$image'" & pids+=($!)
    sleep 0.05
  done
  wait "${pids[@]}"
  since "$start"
  unplug
}

all_cores="0-$(($(nproc) - 1))"
for round in $(seq 1 "$rounds"); do
  for b in "${builds[@]}"; do
    label="${b%%:*}"
    for kind in raw zst; do
      image="$small"
      [ "$kind" = zst ] && image="$small.zst"
      read -r seconds cpu rss low <<< "$(station "${b#*:}/tarnwick-cli" "$image" 16 "$all_cores")"
      note "$label station $kind seconds" "$seconds"
      note "$label station $kind cpu" "$cpu"
      note "$label station $kind rss" "$rss"
      note "$label station $kind room" "$low"
      echo "  round $round, $label station of 16 ($kind): ${seconds}s, cpu ${cpu}s, ${rss} MiB, cache room at least ${low} MiB"
    done
    read -r seconds cpu rss low <<< "$(station "${b#*:}/tarnwick-cli" "$small" 32 0-3)"
    note "$label station32 seconds" "$seconds"
    echo "  round $round, $label station of 32 on 4 cores: ${seconds}s"
  done
  seconds=$(shell_station "$small" 32 0-3)
  note "shell32 seconds" "$seconds"
  echo "  round $round, shell station of 32 on 4 cores: ${seconds}s"
done

# ---- figures ------------------------------------------------------------
m() { median ${figures["$1"]}; }
echo
echo "medians of $rounds rounds"
for n in 1 8 16 32; do
  size="256 MiB"
  [ "$n" = 1 ] && size="1 GiB"
  line="$n drive(s) x $size: limit $(m "limit $n")s (devices $(m "work $n")s, md5sum $(m "md5 $n")s)"
  for b in "${builds[@]}"; do
    label="${b%%:*}"
    line+="; $label $(m "$label wall $n")s = $(m "$label ratio $n")x limit, cpu $(m "$label cpu $n")s,"
    line+=" peak $(m "$label rss $n") MiB (bound $((64 + 2 * n)) MiB)"
  done
  echo "$line"
done
for b in "${builds[@]}"; do
  label="${b%%:*}"
  for kind in raw zst; do
    echo "$label station of 16 ($kind): $(m "$label station $kind seconds")s first plug to last done," \
         "cpu $(m "$label station $kind cpu")s ($(ratio "$(m "$label station $kind cpu")" "$(m "$label cpu 16")")x the" \
         "batch write of 16), peak $(m "$label station $kind rss") MiB (bound $((64 + 32)) MiB)," \
         "cache room at least $(m "$label station $kind room") MiB"
  done
  echo "$label station of 32 on 4 cores: $(m "$label station32 seconds")s," \
       "$(ratio "$(m "$label station32 seconds")" "$(m "shell32 seconds")")x the shell station's $(m "shell32 seconds")s"
done
