#!/usr/bin/env bash
# A write from a local http:// address through the window as a plain user
# (its own fetch, the bytes handed to the drive helper over a socket, the
# helper as root through a setuid stand-in for pkexec) against the command
# line's own fetch and write (tarnwick-cli write, as root): the same server
# (the tests' image_server.py on 127.0.0.1), the same image, the same loop
# devices (direct I/O) over files on a real disk, no verification. Every
# round of either starts with an empty download cache, so both download.
# The window's time runs from the Run button to the banner (its questions
# answered at once); the command line's is its whole process. Prints the
# median of the rounds and the ratio. Needs root and the window_child,
# window_elevate, tarnwick-helper and tarnwick-cli targets.
#
#   bench/url_window_vs_cli.sh [build-folder] [image-MiB] [rounds] [drives]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
size_mib="${2:-512}"
rounds="${3:-3}"
drives="${4:-2}"
folder="${WINDOW_BENCH_DIR:-$build}"
child="$build/window_child"
standin="$build/tests/window/window_elevate"
cli="$build/tarnwick-cli"

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices, the stand-in)" >&2; exit 1; }
for program in "$child" "$standin" "$cli" "$build/tarnwick-helper"; do
  [ -x "$program" ] || { echo "no $program: build the window_child, window_elevate, tarnwick-helper and" \
                              "tarnwick-cli targets" >&2; exit 1; }
done
case "$(stat -f -c %T "$folder")" in
  tmpfs|ramfs) echo "$folder is in memory; set WINDOW_BENCH_DIR to a folder on a disk" >&2; exit 1 ;;
esac

work="$(mktemp -d "$folder/url-window-bench-XXXXXX")"
devices=()
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  for device in "${devices[@]}"; do losetup -d "$device" || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
install -o root -g root -m 4755 "$standin" "$work/elevate"
mkdir -m 700 "$work/home" && chown nobody "$work/home"
mkdir "$work/served"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/served/disk.img"
cat "$work/served/disk.img" > /dev/null  # in the page cache, for both
for i in $(seq 1 "$drives"); do
  dd if=/dev/zero of="$work/drive$i" bs=1M count=$((size_mib + 16)) conv=fsync status=none
  devices+=("$(losetup --find --show --direct-io=on "$work/drive$i")")
done
listed="$(IFS=:; echo "${devices[*]}")"

python3 "$here/../tests/remote/image_server.py" "$work/served" > "$work/port" &
server=$!
for _ in $(seq 1 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$work/port")/disk.img"
echo "image $size_mib MiB at $url, drives ${devices[*]} over files in $folder ($(stat -f -c %T "$folder"))," \
     "no verification, $rounds rounds, $(nproc) cores"

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fresh_cache() { rm -rf "$work/cache"; mkdir -m 700 "$work/cache"; chown "$1" "$work/cache"; }
window() {  # prints the seconds from Run to the banner
  fresh_cache nobody
  local out
  out=$(setpriv --reuid=65534 --regid=65534 --clear-groups -- env -i PATH=/usr/bin:/bin HOME="$work/home" \
          XDG_RUNTIME_DIR="$work/home" XDG_CACHE_HOME="$work/cache" no_proxy=127.0.0.1 QT_QPA_PLATFORM=offscreen \
          TARNWICK_ELEVATE="$work/elevate env TARNWICK_TEST_DRIVES=$listed" \
          "$child" write "$url" noverify 2>/dev/null)
  grep -q "^BANNER Imaging Completed!" <<<"$out" || { echo "the window's write failed:" >&2; echo "$out" >&2; exit 1; }
  sed -n 's/^RUN //p' <<<"$out"
}
command_line() {  # prints the seconds of the whole process
  fresh_cache root
  local start out
  start=$(now)
  out=$(env TARNWICK_TEST_DRIVES="$listed" XDG_CACHE_HOME="$work/cache" no_proxy=127.0.0.1 \
          "$cli" write --yes --no-verify "$url" "${devices[@]}" 2>&1) \
    || { echo "the command line's write failed:" >&2; echo "$out" >&2; exit 1; }
  awk -v a="$start" -v e="$(now)" 'BEGIN { printf "%.3f", e - a }'
}

# Each run starts with nothing left to write back (the last run's cache
# copy), and the two take turns at going first.
windows=(); lines=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    sync; w=$(window); sync; c=$(command_line)
  else
    sync; c=$(command_line); sync; w=$(window)
  fi
  windows+=("$w"); lines+=("$c")
  printf 'round %d: window and helper %.2f s, command line %.2f s\n' "$round" "$w" "$c"
done
w=$(median "${windows[@]}"); c=$(median "${lines[@]}")
awk -v w="$w" -v c="$c" -v m="$size_mib" -v n="$drives" 'BEGIN {
  printf "median: window and helper %.2f s (%.1f MB/s), command line %.2f s (%.1f MB/s), ratio %.3f (%d drives)\n",
         w, m * 1.048576 / w, c, m * 1.048576 / c, w / c, n }'
