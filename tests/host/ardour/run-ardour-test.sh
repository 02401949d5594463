#!/usr/bin/env bash
# The deliverables in Ardour, a host nobody here wrote, through its headless
# Lua tool (ardour7-lua) on a private JACK dummy server.
#
#   run-ardour-test.sh --build <build dir> --host-tool <orvik-host>
#                      --states-tool <orvik-ardour-states>
#                      --deliverables "<name> ..." [--seconds <s>]
#
# The bundles are installed by `cmake --install` into a temporary home
# folder, as a user installs them (~/.vst3, ~/.lv2), and Ardour, running
# with that home, finds them where it looks: LV2 through its LV2 path, VST3
# through its VST3 search path once its own scanner has indexed them. Every
# deliverable goes in as LV2 and as VST3, a few plug-ins per stereo track
# after a test signal, with a check after each that counts samples that are
# not finite; a track per format holds the chain C-Strake > C-Ceilo >
# C-Bindle. Five Ardour runs:
#   create48  a new session at 48 kHz: Ardour's latency of each plug-in
#             (signal_latency) must equal what the plug-in reports in our
#             host, and the chain's route latency their sum. Parameters are
#             set away from their defaults, the transport runs, the session
#             is saved. The racks then get modules through their host state:
#             the state Ardour saved for them is replaced by one with modules.
#   reopen48  the session reopened: the racks' latency with their modules;
#             saved again.
#   again48   reopened once more: every plug-in's state as Ardour saves it
#             must be byte-identical to the save before, hold parameters
#             away from their defaults (the rack: its modules), and the VST3
#             values Ardour shows must be those it showed before.
#   create96, reopen96  the same session at 96 kHz, for the latencies there.
# No check may see a sample that is not finite. It ends with a table:
# deliverable, format, latency read by Ardour and reported by the plug-in at
# both rates, state restored.
#
# Bounded in time: each Ardour run must be up within 60 s and done within
# 150 s, the whole stage within seven minutes; a run is retried (at most twice, on a fresh JACK server, and not
# after five minutes of the stage) only when Ardour itself failed to come
# up or to talk to JACK. A run of the whole stage takes about a minute. Exits 77
# (skipped) when Ardour, JACK or cmake is missing.
set -uo pipefail

build="" host_tool="" states_tool="" deliverables="" seconds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --host-tool) host_tool=$2; shift 2 ;;
    --states-tool) states_tool=$2; shift 2 ;;
    --deliverables) deliverables=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "run-ardour-test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ] || [ -z "$host_tool" ] || [ -z "$states_tool" ] || [ -z "$deliverables" ]; then
  echo "run-ardour-test.sh: --build, --host-tool, --states-tool and --deliverables are required" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
started=$(date +%s)

skip() {
  echo "SKIPPED: $1 (scripts/install-deps.sh installs it)"
  exit 77
}
command -v ardour7-lua >/dev/null || skip "ardour7-lua (package ardour) is not installed"
command -v jackd >/dev/null || skip "jackd is not installed"
command -v jack_wait >/dev/null || skip "jack_wait (package jackd2) is not installed"
command -v cmake >/dev/null || skip "cmake is not installed"
scanner=/usr/lib/ardour7/ardour-vst3-scanner
[ -x "$scanner" ] || skip "Ardour's VST3 scanner ($scanner) is not installed"

work=$(mktemp -d)
server="orvik-ardour-$$-$RANDOM"
jackd_pid="" ardour_pid=""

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
# ORVIK_ARDOUR_KEEP=1 keeps the work folder (sessions, logs) for a look.
cleanup() {
  stop "$ardour_pid"
  stop "$jackd_pid"
  if [ "${ORVIK_ARDOUR_KEEP:-0}" = 1 ]; then
    echo "kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
failures=0
failed() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# A home of its own: Ardour's configuration, caches and scripts, and the
# user's plug-in folders. LV2_PATH is the LV2 folder of that home alone, so
# a copy installed elsewhere on the machine cannot stand in for the one
# under test; Ardour loads VST3 plug-ins only once its scanner has indexed
# them, which is done here for the installed bundles only.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
export LV2_PATH="$HOME/.lv2"
unset VST3_PATH
export JACK_DEFAULT_SERVER="$server" JACK_NO_START_SERVER=1
mkdir -p "$HOME"

# Installed as a user installs them.
if ! cmake --install "$build" --prefix "$HOME" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAILED: cmake --install into $HOME"
  exit 1
fi
for d in $deliverables; do
  [ -f "$HOME/.lv2/$d.lv2/manifest.ttl" ] || failed "no LV2 bundle of $d in ~/.lv2 after cmake --install"
  [ -d "$HOME/.vst3/$d.vst3/Contents" ] || failed "no VST3 bundle of $d in ~/.vst3 after cmake --install"
done
[ $failures -eq 0 ] || exit 1

# Ardour takes a scan for current only when it is newer than the module,
# to the second; the bundles were installed in this second.
find "$HOME/.vst3" "$HOME/.lv2" -exec touch -d "1 minute ago" {} +
LD_LIBRARY_PATH=/usr/lib/ardour7 "$scanner" -q "$HOME"/.vst3/*.vst3 >"$work/scan.log" 2>&1 \
  || { cat "$work/scan.log"; echo "FAILED: Ardour's VST3 scanner"; exit 1; }
mkdir -p "$HOME/.config/ardour7/scripts"
cp "$here/orvik_test_signal.lua" "$here/orvik_finite_check.lua" "$HOME/.config/ardour7/scripts/"

bundle_of() { # format deliverable
  if [ "$1" = LV2 ]; then echo "$HOME/.lv2/$2.lv2"; else echo "$HOME/.vst3/$2.vst3"; fi
}

# What each plug-in reports in our host at Ardour's block size: at its
# defaults, the rack with the modules it gets in Ardour.
declare -A reported
for rate in 48000 96000; do
  for d in $deliverables; do
    for format in LV2 VST3; do
      bundle=$(bundle_of "$format" "$d")
      if [ "$d" = C-Pellory ]; then
        out=$("$states_tool" rack-latency --bundle "$bundle" --rate "$rate" 2>&1)
      else
        out=$("$host_tool" "$bundle" --latency --rate "$rate" --block 1024 2>&1)
      fi
      value=$(sed -n 's/^latency=//p' <<<"$out")
      [ -n "$value" ] || { echo "$out"; failed "$d ($format) reported no latency at $rate Hz in our host"; value="?"; }
      reported[$d,$format,$rate]=$value
    done
  done
done

start_jack() { # rate
  stop "$jackd_pid"
  jackd --no-realtime -t 20000 -n "$server" -d dummy -r "$1" -p 1024 >>"$work/jackd.log" 2>&1 &
  jackd_pid=$!
  if ! jack_wait -s "$server" -w -t 10 >/dev/null 2>&1; then
    echo "FAILED: the JACK server $server did not start within 10 s"
    cat "$work/jackd.log"
    exit 1
  fi
}

# run_phase <name> <config> <rate> [<folder to restore> <from>]: one Ardour
# run; its lines end up in $work/<name>.log.
run_phase() {
  local name=$1 config=$2 rate=$3 restore=${4:-} from=${5:-}
  local attempt log status
  for attempt in 1 2 3; do
    log="$work/$name.$attempt.log"
    if [ -n "$restore" ]; then
      rm -rf "$restore"
      [ -z "$from" ] || cp -a "$from" "$restore"
    fi
    [ $attempt -gt 1 ] && start_jack "$rate"
    ardour7-lua "$here/session.lua" "$config" >"$log" 2>&1 &
    ardour_pid=$!
    status=""
    # Up within 60 s, done within 150 s and within the stage's seven minutes,
    # gone 20 s after its last line.
    local began=$SECONDS finished="" limit=150 left
    left=$((420 - ($(date +%s) - started)))
    [ $left -lt $limit ] && limit=$left
    if [ $limit -le 0 ]; then
      echo "note: no time left for $name"
      return 1
    fi
    while kill -0 "$ardour_pid" 2>/dev/null; do
      if [ -z "$finished" ] && grep -q "^result " "$log"; then
        finished=$SECONDS
      fi
      if [ -n "$finished" ] && [ $((SECONDS - finished)) -ge 20 ]; then
        break
      fi
      if [ $((SECONDS - began)) -ge 60 ] && ! grep -q "^phase session-open" "$log"; then
        status=startup
        break
      fi
      if [ $((SECONDS - began)) -ge $limit ]; then
        status=timeout
        break
      fi
      sleep 0.2
    done
    stop "$ardour_pid"
    ardour_pid=""
    # Ardour's own trouble with JACK (no client, no ports, dropped by the
    # server) is the environment's, and worth another try.
    local trouble
    trouble=$(grep -m1 -E "^infrastructure|JACK HALTED|unable to create port|cannot register port" "$log")
    if [ -z "$trouble" ] && grep -q "^result ok" "$log"; then
      cp "$log" "$work/$name.log"
      return 0
    fi
    if [ "$status" = startup ] || [ -n "$trouble" ]; then
      echo "note: Ardour and JACK failed in $name (attempt $attempt): ${trouble:-no session within 60 s}"
      # No new attempt once the stage has run for five minutes.
      [ $(($(date +%s) - started)) -lt 300 ] && continue
      break
    fi
    [ "$status" = timeout ] && echo "note: $name did not finish within $limit s"
    cp "$log" "$work/$name.log"
    echo "--- $name"
    grep -v "^\[WARNING\]" "$log" | tail -40
    return 1
  done
  cp "$log" "$work/$name.log"
  echo "--- $name"
  tail -40 "$log"
  return 1
}

# Parameters whose value moves a module's latency stay out of the values
# set: the processor refuses automated changes of those by its own rule.
declare -A skip
for d in $deliverables; do
  skip[$d]=$("$states_tool" latency-parameters "$d" 2>/dev/null | sed -n 's/^parameter=//p' \
    | while read -r id name; do printf '"%s", "%s", ' "$(tr . _ <<<"$id")" "$name"; done)
done

# A few plug-ins per track, each format on tracks of its own, and the chain.
tracks_config() {
  local format n=0 track=0 d id
  echo "tracks = {"
  for format in LV2 VST3; do
    n=0
    for d in $deliverables; do
      if [ $((n % 4)) -eq 0 ]; then
        [ $n -gt 0 ] && echo "  } },"
        track=$((track + 1))
        echo "  { name = \"$format $track\", plugins = {"
      fi
      id=$d
      [ "$format" = LV2 ] && id="https://orvik.invalid/lv2/$d"
      echo "    { format = \"$format\", id = \"$id\", name = \"$d\" },"
      n=$((n + 1))
    done
    echo "  } },"
    echo "  { name = \"$format chain\", plugins = {"
    for d in C-Strake C-Ceilo C-Bindle; do
      id=$d
      [ "$format" = LV2 ] && id="https://orvik.invalid/lv2/$d"
      echo "    { format = \"$format\", id = \"$id\", name = \"$d\" },"
    done
    echo "  } },"
  done
  echo "},"
}
skip_config() {
  echo "skip = {"
  for d in $deliverables; do
    [ -z "${skip[$d]}" ] || echo "  [\"$d\"] = { ${skip[$d]}},"
  done
  echo "},"
}

# phase_config <mode> <session> <rate> <seconds> <set parameters> <save>
phase_config() {
  echo "return {"
  echo "mode = \"$1\", folder = \"$work/sessions/$2\", name = \"$2\", rate = $3, seconds = $4,"
  echo "set_parameters = $5, save = $6,"
  [ "$1" = create ] && tracks_config
  skip_config
  echo "}"
}
mkdir -p "$work/sessions"
phase_config create orvik48 48000 "$seconds" true true >"$work/create48.lua"
phase_config reopen orvik48 48000 1 false true >"$work/reopen48.lua"
phase_config create orvik96 96000 1 false true >"$work/create96.lua"
phase_config reopen orvik96 96000 1 false false >"$work/reopen96.lua"

# snapshot <session> <name>: a copy of the session as it was saved, and
# the states in it.
snapshot() {
  rm -rf "$work/saved-$2" && cp -a "$work/sessions/$1" "$work/saved-$2"
  "$states_tool" session "$work/saved-$2" "$1" >"$work/states-$2.txt" 2>&1 || failed "reading the states of the $2 save"
}
inject() {
  "$states_tool" inject "$work/sessions/$1" "$1" >"$work/inject-$1.log" 2>&1 \
    && grep -q "^injected=2$" "$work/inject-$1.log" \
    || { cat "$work/inject-$1.log"; failed "giving the racks of $1 their modules"; }
}

start_jack 48000
if run_phase create48 "$work/create48.lua" 48000 "$work/sessions/orvik48"; then
  snapshot orvik48 create48
  inject orvik48
  cp -a "$work/sessions/orvik48" "$work/injected48"
  if run_phase reopen48 "$work/reopen48.lua" 48000 "$work/sessions/orvik48" "$work/injected48"; then
    snapshot orvik48 reopen48
    run_phase again48 "$work/reopen48.lua" 48000 "$work/sessions/orvik48" "$work/saved-reopen48" \
      && snapshot orvik48 again48 || failed "the session at 48 kHz did not reopen a second time"
  else
    failed "the session at 48 kHz with the racks' modules did not reopen"
  fi
else
  failed "the session at 48 kHz did not run to its end"
fi
start_jack 96000
if run_phase create96 "$work/create96.lua" 96000 "$work/sessions/orvik96"; then
  inject orvik96
  cp -a "$work/sessions/orvik96" "$work/injected96"
  run_phase reopen96 "$work/reopen96.lua" 96000 "$work/sessions/orvik96" "$work/injected96" \
    || failed "the session at 96 kHz with the racks' modules did not reopen"
else
  failed "the session at 96 kHz did not run to its end"
fi
stop "$jackd_pid"
jackd_pid=""

# Checks over what the runs printed.
for phase in create48 reopen48 again48 create96 reopen96; do
  log="$work/$phase.log"
  [ -f "$log" ] || continue
  while read -r _ track format name state; do
    [ "$state" = ok ] || failed "$name ($format) did not load in Ardour ($phase, $track)"
  done < <(grep "^load " "$log")
  # Every check must have seen audio (over a second of it) and nothing that
  # is not finite; the one after the signal must hear the signal.
  while read -r _ track after seen bad peak; do
    seen=${seen#seen=} bad=${bad#nonfinite=} peak=${peak#peak=}
    [ "$bad" = 0 ] || failed "$bad samples that are not finite after $after on $track ($phase)"
    [ "$seen" -ge 96000 ] 2>/dev/null || failed "the check after $after on $track saw only $seen samples ($phase)"
    if [ "$after" = signal ]; then
      awk -v p="$peak" 'BEGIN { exit !(p > 0.1) }' || failed "no test signal on $track ($phase): peak $peak"
    fi
  done < <(grep "^check " "$log")
done

# latency <phase> <format> <deliverable>: Ardour's latency of the plug-in on
# the plain tracks (not the chain).
ardour_latency() {
  awk -v f="$2" -v d="$3" '$1 == "latency" && $2 !~ /chain/ && $4 == f && $5 == d { print $6; exit }' "$work/$1.log" 2>/dev/null
}

state_line() { # file format deliverable
  awk -v f="$2" -v d="$3" '$1 == "state" && $4 == "format=" f && $5 == "name=" d && $2 !~ /chain/ { $1 = ""; print; exit }' "$1" 2>/dev/null
}
vst3_values() { # phase deliverable
  awk -v d="$2" '$1 == "value" && $2 !~ /chain/ && $5 == d { print }' "$work/$1.log" 2>/dev/null
}
# How many parameters create48 set on the plug-in: none where it has none
# (a module type without an engine yet).
set_count() { # format deliverable
  awk -v f="$1" -v d="$2" '$1 == "set" && $2 !~ /chain/ && $4 == f && $5 == d { print $6; exit }' "$work/create48.log" 2>/dev/null
}
declare -A restored
for d in $deliverables; do
  for format in LV2 VST3; do
    ok=yes
    # The rack's state changed between the first two saves (it was given
    # modules); every other state must have stayed as it was all along.
    before=reopen48
    [ "$d" = C-Pellory ] || before=create48
    first=$(state_line "$work/states-$before.txt" "$format" "$d")
    last=$(state_line "$work/states-again48.txt" "$format" "$d")
    middle=$(state_line "$work/states-reopen48.txt" "$format" "$d")
    if [ -z "$first" ] || [ "$first" != "$last" ] || [ "$middle" != "$last" ]; then
      ok=no
      failed "$d ($format): the state saved after reopening differs from the one saved before"
      echo "  saved:    ${first:0:300}"
      echo "  reopened: ${last:0:300}"
    elif [ "$d" = C-Pellory ] && ! grep -q "modules=c-1176,c-limiter " <<<"$first"; then
      ok=no
      failed "$d ($format): the saved rack does not hold the modules it was given"
    elif [ "$d" != C-Pellory ] && [ "$(set_count "$format" "$d")" != 0 ] && grep -q "changed=0 " <<<"$first"; then
      ok=no
      failed "$d ($format): the saved state holds no parameter away from its default"
    fi
    # The values Ardour shows for VST3 parameters: as the plug-in reports
    # them after reopening (stepped parameters on their steps), the same
    # after reopening again, and still away from their defaults.
    if [ "$format" = VST3 ]; then
      b=$(vst3_values reopen48 "$d") c=$(vst3_values again48 "$d")
      if [ "$b" != "$c" ] || { [ -z "$b" ] && [ "$(set_count VST3 "$d")" != 0 ]; }; then
        ok=no
        failed "$d (VST3): the parameter values Ardour shows after reopening differ from those before"
      elif [ -n "$b" ] && [ "$d" != C-Pellory ] && awk '{ d = $8; sub (/^default=/, "", d); if ($7 == d) bad = 1 } END { exit !bad }' <<<"$b"; then
        ok=no
        failed "$d (VST3): a parameter set in Ardour is back at its default after reopening"
      fi
    fi
    restored[$d,$format]=$ok
  done
done

# The table.
printf "\n%-10s %-6s %11s %13s %11s %13s %15s %9s\n" deliverable format "Ardour@48k" "reported@48k" "Ardour@96k" "reported@96k" "parameters set" restored
for d in $deliverables; do
  for format in LV2 VST3; do
    if [ "$d" = C-Pellory ]; then
      a48=$(ardour_latency reopen48 "$format" "$d") a96=$(ardour_latency reopen96 "$format" "$d")
    else
      a48=$(ardour_latency create48 "$format" "$d") a96=$(ardour_latency create96 "$format" "$d")
    fi
    r48=${reported[$d,$format,48000]} r96=${reported[$d,$format,96000]}
    printf "%-10s %-6s %11s %13s %11s %13s %15s %9s\n" "$d" "$format" "${a48:-none}" "$r48" "${a96:-none}" "$r96" \
      "$(set_count "$format" "$d")" "${restored[$d,$format]}"
    [ "${a48:-none}" = "$r48" ] || failed "$d ($format): Ardour reads a latency of ${a48:-none} at 48 kHz, the plug-in reports $r48"
    [ "${a96:-none}" = "$r96" ] || failed "$d ($format): Ardour reads a latency of ${a96:-none} at 96 kHz, the plug-in reports $r96"
  done
done
for phase in create48 create96; do
  rate=48000
  [ "$phase" = create96 ] && rate=96000
  for format in LV2 VST3; do
    chain=$(awk -v t="${format}_chain" '$1 == "route_latency" && $2 == t { print $3; exit }' "$work/$phase.log" 2>/dev/null)
    sum=$((${reported[C-Strake,$format,$rate]:-0} + ${reported[C-Ceilo,$format,$rate]:-0} + ${reported[C-Bindle,$format,$rate]:-0}))
    printf "chain C-Strake > C-Ceilo > C-Bindle, %s at %s Hz: Ardour %s, sum reported %s\n" "$format" "$rate" "${chain:-none}" "$sum"
    [ "${chain:-none}" = "$sum" ] || failed "the $format chain's latency in Ardour at $rate Hz is ${chain:-none}, the plug-ins report $sum in all"
  done
done
echo "time: $(($(date +%s) - started)) s"

if [ $failures -ne 0 ]; then
  echo "FAILED: $failures check(s) in Ardour"
  exit 1
fi
echo "PASSED: every deliverable in Ardour, LV2 and VST3"
