#!/usr/bin/env bash
# The write job with verification against etcher-sdk (the engine of a much
# used flasher, installed from npm into a temporary folder for this run
# only, never into the product) writing and verifying the same raw image to
# the same loop devices: one drive and four side by side, each device over a
# file on a real disk, the image in the page cache. Prints both times, the
# ratio, and both CPU figures. Needs root, node and npm.
#
#   bench/verify_vs_etcher.sh [path/to/write_bench] [image-MiB] [rounds]
#
# One of etcher-sdk's dependencies, unbzip2-stream, names a git host as its
# source; the `overrides` entry below takes the registry's own 1.4.3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../build/bench/write_bench}"
size_mib="${2:-1024}"
rounds="${3:-3}"
folder="${WRITE_BENCH_DIR:-$(dirname "$bench")}"

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices)" >&2; exit 1; }
[ -x "$bench" ] || { echo "no write_bench at $bench (build the write_bench target)" >&2; exit 1; }
command -v node >/dev/null && command -v npm >/dev/null || { echo "needs node and npm" >&2; exit 1; }
case "$(stat -f -c %T "$folder")" in
  tmpfs|ramfs) echo "$folder is in memory; set WRITE_BENCH_DIR to a folder on a disk" >&2; exit 1 ;;
esac

sdk="$(mktemp -d)"
image="$(mktemp "$folder/verify-etcher-XXXXXX.img")"
files=()
devices=()
cleanup() {
  for d in "${devices[@]}"; do losetup -d "$d" || true; done
  rm -f "$image" "${files[@]}"
  rm -rf "$sdk"
}
trap cleanup EXIT

cat > "$sdk/package.json" <<'EOF'
{
  "name": "tarnwick-verify-bench",
  "private": true,
  "dependencies": { "etcher-sdk": "^10" },
  "overrides": { "unbzip2-stream": "1.4.3" }
}
EOF
cat > "$sdk/flash.js" <<'EOF'
// Writes IMAGE to every DEVICE with verification; prints seconds and the
// CPU seconds of this process.
const { execFileSync } = require('child_process');
const sdk = require('etcher-sdk');
const [image, ...paths] = process.argv.slice(2);
const destinations = paths.map((path) => {
  const size = Number(execFileSync('blockdev', ['--getsize64', path]).toString().trim());
  const drive = {
    blockSize: 512, busType: 'USB', busVersion: null, description: path, device: path, devicePath: null,
    enumerator: 'loop', error: null, isCard: null, isReadOnly: false, isRemovable: true, isSCSI: false,
    isSystem: false, isUAS: null, isUSB: true, isVirtual: false, logicalBlockSize: 512, mountpoints: [],
    raw: path, size, partitionTableType: null,
  };
  return new sdk.sourceDestination.BlockDevice({ drive, write: true, direct: true, unmountOnSuccess: false });
});
(async () => {
  const source = new sdk.sourceDestination.File({ path: image });
  const cpu = process.cpuUsage();
  const begin = process.hrtime.bigint();
  const result = await sdk.multiWrite.decompressThenFlash({
    source, destinations, verify: true, trim: false, decompressFirst: false,
    onFail: (destination, error) => console.error(`${destination.drive ? destination.drive.device : '?'}: ${error}`),
    onProgress: () => {},
  });
  const seconds = Number(process.hrtime.bigint() - begin) / 1e9;
  const used = process.cpuUsage(cpu);
  if (result.failures.size > 0) process.exit(1);
  console.log(`${seconds.toFixed(3)} ${((used.user + used.system) / 1e6).toFixed(3)}`);
})().catch((error) => { console.error(error); process.exit(1); });
EOF
echo "installing etcher-sdk from npm into $sdk"
if ! (cd "$sdk" && npm install --no-audit --no-fund --loglevel=error >"$sdk/npm.log" 2>&1); then
  echo "npm could not install etcher-sdk:" >&2
  tail -20 "$sdk/npm.log" >&2
  exit 1
fi
echo "etcher-sdk $(node -p "require('$sdk/node_modules/etcher-sdk/package.json').version")"

head -c $(( size_mib * 1024 * 1024 )) /dev/urandom > "$image"
cat "$image" > /dev/null  # in the page cache, as for every write after a first
for i in 1 2 3 4; do
  f="$(mktemp "$folder/verify-etcher-drive-XXXXXX.img")"
  files+=("$f")
  fallocate -l $(( (size_mib + 16) * 1024 * 1024 )) "$f"
  devices+=("$(losetup --find --show --direct-io=on "$f")")
done
echo "image $size_mib MiB, drives ${devices[*]} over files in $folder ($(stat -f -c %T "$folder")), $rounds rounds, verification on"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for n in 1 4; do
  set -- "${devices[@]:0:$n}"
  ours=(); theirs=(); ourcpu=(); theircpu=()
  for round in $(seq 1 "$rounds"); do
    read -r _ _ seconds cpu < <("$bench" --verify "$image" "$@")
    read -r sdkseconds sdkcpu < <(node "$sdk/flash.js" "$image" "$@")
    ours+=("$seconds"); theirs+=("$sdkseconds"); ourcpu+=("$cpu"); theircpu+=("$sdkcpu")
    echo "  $n drive(s), round $round: Tarnwick ${seconds}s (CPU ${cpu}s), etcher-sdk ${sdkseconds}s (CPU ${sdkcpu}s)"
  done
  t=$(median "${ours[@]}"); e=$(median "${theirs[@]}")
  awk -v n="$n" -v t="$t" -v e="$e" -v tc="$(median "${ourcpu[@]}")" -v ec="$(median "${theircpu[@]}")" 'BEGIN {
    printf "%d drive(s), median: Tarnwick %.3fs (CPU %.2fs), etcher-sdk %.3fs (CPU %.2fs); etcher-sdk time / Tarnwick time %.2f\n",
           n, t, tc, e, ec, e / t }'
done
