#!/usr/bin/env bash
# Runs one LV2 plug-in in jalv on a private JACK dummy server and checks,
# with orvik-jack-probe, that a sine passes through it at the expected level.
#
#   run-jalv-test.sh --probe <orvik-jack-probe> --bundle <dir.lv2> --uri <uri>
#                    --gain-db <dB>
#
# The server gets a name of its own, so tests running side by side do not
# meet. Exits 77 (skipped) when jackd, jalv or the probe is missing.
set -uo pipefail

probe="" bundle="" uri="" gain_db=""
while [ $# -gt 0 ]; do
  case "$1" in
    --probe) probe=$2; shift 2 ;;
    --bundle) bundle=$2; shift 2 ;;
    --uri) uri=$2; shift 2 ;;
    --gain-db) gain_db=$2; shift 2 ;;
    *) echo "run-jalv-test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$bundle" ] || [ -z "$uri" ] || [ -z "$gain_db" ]; then
  echo "run-jalv-test.sh: --bundle, --uri and --gain-db are required" >&2
  exit 2
fi

skip() {
  echo "SKIPPED: $1 (scripts/install-deps.sh installs it)"
  exit 77
}
command -v jackd >/dev/null || skip "jackd is not installed"
command -v jack_wait >/dev/null || skip "jack_wait (package jackd2) is not installed"
command -v jack_lsp >/dev/null || skip "jack_lsp (package jackd2) is not installed"
command -v jalv >/dev/null || skip "jalv is not installed"
[ -x "$probe" ] || skip "the JACK probe was not built (libjack-jackd2-dev missing when configuring)"
[ -f "$bundle/manifest.ttl" ] || { echo "FAILED: no LV2 bundle at $bundle" >&2; exit 1; }
# lilv takes absolute folders only.
bundle=$(cd "$bundle" && pwd)

work=$(mktemp -d)
server="orvik-test-$$-$RANDOM"
client="orvik-plugin-$$"
jackd_pid="" jalv_pid=""

# Stops what this script started, each by its own process id, with a
# bounded wait before it insists.
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  exec 3>&- 2>/dev/null
  stop "$jalv_pid"
  stop "$jackd_pid"
  rm -rf "$work"
}
trap cleanup EXIT
show_logs() {
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }
  done
}

jackd --no-realtime -n "$server" -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
jackd_pid=$!
if ! jack_wait -s "$server" -w -t 10 >/dev/null 2>&1; then
  echo "FAILED: the JACK server $server did not start within 10 s"
  show_logs
  exit 1
fi

# jalv reads commands from its input and quits at its end, so the input is
# a pipe this script holds open until the end.
mkfifo "$work/jalv.in"
LV2_PATH=$(dirname "$bundle") JACK_DEFAULT_SERVER="$server" JACK_NO_START_SERVER=1 \
  jalv -n "$client" -x "$uri" <"$work/jalv.in" >"$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3>"$work/jalv.in"

for _ in $(seq 100); do
  if ! kill -0 "$jalv_pid" 2>/dev/null; then
    echo "FAILED: jalv quit before its ports appeared"
    show_logs
    exit 1
  fi
  jack_lsp -s "$server" 2>/dev/null | grep -q "^$client:" && break
  sleep 0.1
done

"$probe" --server "$server" --client "$client" --gain-db "$gain_db" --seconds 1 --timeout 20 >"$work/probe.log" 2>&1
status=$?
cat "$work/probe.log"
if [ $status -ne 0 ]; then
  echo "FAILED: audio through $uri in jalv (probe exit $status)"
  show_logs
  exit 1
fi
echo "PASSED: $uri in jalv passes audio at ${gain_db} dB"
