#!/usr/bin/env bash
# The line server's CPU, idle and while STATIONS stations of SLOTS slots each
# change every slot every second (rows updated and NOTIFY sent, as stations
# do), on a PostgreSQL of its own (initdb in a temporary folder, run as
# nobody). Figures only: nothing is asserted.
#
#   sudo bash bench/line_load.sh [build/tarnwick-cli] [STATIONS] [SLOTS] [SECONDS]
set -euo pipefail
cli=$(realpath "${1:-build/tarnwick-cli}")
stations=${2:-10}
slots=${3:-32}
seconds=${4:-20}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort | tail -1)
[ -x "$bin/initdb" ] || { echo "needs PostgreSQL's server programs (the postgresql package)" >&2; exit 2; }
work=$(mktemp -d)
line=""
cleanup() {
  [ -n "$line" ] && kill "$line" 2>/dev/null && wait "$line" 2>/dev/null || true
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$bin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/socket"
chown nobody:nogroup "$work" "$work/socket"
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
as_nobody "$bin/initdb" -D "$work/data" -U tarnwick -E UTF8 --no-sync --no-instructions --auth=trust >/dev/null
as_nobody "$bin/pg_ctl" -D "$work/data" -l "$work/server.log" -w -o \
  "-c listen_addresses='' -c unix_socket_directories='$work/socket' -c port=5432 -c fsync=off" start >/dev/null
conninfo="host=$work/socket port=5432 user=tarnwick dbname=postgres"
psql_() { "$bin/psql" -X -q -v ON_ERROR_STOP=1 "$conninfo" "$@"; }
psql_ <<SQL
CREATE TABLE IF NOT EXISTS tarnwick_stations (station text PRIMARY KEY, image text NOT NULL,
  heartbeat timestamptz NOT NULL DEFAULT now());
CREATE TABLE IF NOT EXISTS tarnwick_slots (station text NOT NULL, port text NOT NULL, slot text NOT NULL,
  serial text NOT NULL, phase text NOT NULL, percent numeric, rate numeric, status text NOT NULL,
  updated timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (station, port));
CREATE TABLE IF NOT EXISTS tarnwick_copies (id bigserial PRIMARY KEY, time timestamptz NOT NULL DEFAULT now(),
  station text NOT NULL, serial text NOT NULL, slot text NOT NULL DEFAULT '', port text NOT NULL DEFAULT '',
  result text NOT NULL, status text NOT NULL DEFAULT '');
INSERT INTO tarnwick_stations SELECT 'bench-' || s, 'image.img', now() FROM generate_series(1, $stations) s;
INSERT INTO tarnwick_slots SELECT 'bench-' || s, '1-' || p, p::text, 'SERIAL' || s || '-' || p, 'writing', 0, 10, ''
  FROM generate_series(1, $stations) s, generate_series(1, $slots) p;
SQL
"$cli" line --database "$conninfo" --http 127.0.0.1:0 >"$work/line.out" 2>"$work/line.err" &
line=$!
sleep 2
# One page watching, as on the line's screen: its event stream read to nowhere.
url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/line.err" | head -1)
curl -sN "${url}events" >"$work/events" &
watcher=$!
trap 'kill $watcher 2>/dev/null || true; cleanup' EXIT
sleep 1
ticks() { awk '{print $14 + $15}' "/proc/$line/stat"; }
hz=$(getconf CLK_TCK)
cpu_over() {  # CPU % of the line server over $seconds while "$@" runs
  local before after
  before=$(ticks)
  "$@"
  after=$(ticks)
  awk -v a="$before" -v b="$after" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", (b - a) * 100 / hz / s }'
}
idle() { sleep "$seconds"; }
changing() {
  local i
  for ((i = 0; i < seconds; i++)); do
    psql_ -c "UPDATE tarnwick_slots SET percent = ($i * 3) % 100, rate = 10 + $i % 7, updated = now();
              UPDATE tarnwick_stations SET heartbeat = now(); NOTIFY tarnwick_line;" >/dev/null
    sleep 1
  done
}
printf 'line server with one page watching, %d stations x %d slots, %d s each:\n' "$stations" "$slots" "$seconds"
printf '  idle:                      %s %% of one core\n' "$(cpu_over idle)"
printf '  every slot changing at 1/s: %s %% of one core\n' "$(cpu_over changing)"
printf '  resident memory: %s\n' "$(awk '/VmHWM/ {print $2, $3}' "/proc/$line/status")"
printf "  events sent to the page: %s bytes\n" "$(stat -c %s "$work/events")"
echo "  (the line server said: $(tail -n 2 "$work/line.err" | tr "\n" " "))"
