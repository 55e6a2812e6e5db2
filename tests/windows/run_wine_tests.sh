#!/usr/bin/env bash
# The scenario table's Windows runner: the cross-built KvAgent.exe, its modules and tools under
# Wine, with Wine's services.exe as the service manager, run through every row of
# tests/scenarios/scenarios.txt that Windows takes (the POSIX runner, ScenarioTests, takes the same
# table). Each row gets a fresh copy of the build's bin/ in one throw-away WINEPREFIX.
#
# usage: tests/windows/run_wine_tests.sh [BUILD_DIR]      (default: build-windows)
#        KV_SCENARIOS=REGEX runs only the rows whose names match (grep -E), for a quicker turn.
# Exit status: 0 every row passed or was skipped with its reason, 1 one failed, 77 no Wine.
# A row for POSIX alone is skipped with the table's reason. A row that cannot run here for want of
# something this machine should have (pefile, the minidump readers, wixl's package) is skipped with
# that reason, and fails instead when KV_CI is set, as the POSIX tests do.
#
# Facts of Wine 8 that shape this script:
# - services.exe ends its services when the last ordinary Wine process of the prefix exits, so one
#   sleeping process of ours (kvcontrol sleep) lives for the whole run.
# - "wineboot -i" on a new prefix initialises it a second time and leaves two services.exe that
#   answer OpenService in turn (one says 1060); a plain "wineboot" creates and starts it once.
# - The exit status of "wine prog.exe" keeps 8 bits; cmd's %ERRORLEVEL% keeps the whole code.
# - Wine keeps no event log: ReportEventW shows up only as a debug message (fixme+advapi), which
#   the service inherits from services.exe, so services.exe runs with that channel on.
# - ControlService refuses 13 (power) and 14 (session) with 87: only the system sends those, and
#   it carries an event type that ControlService has no room for.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
table=$root/tests/scenarios/scenarios.txt
build=${1:-build-windows}
case "$build" in /*) ;; *) build=$root/$build ;; esac

wine=$(command -v wine64 || command -v wine || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; }) || true
wineserver=$(command -v wineserver || { [ -x /usr/lib/wine/wineserver ] && echo /usr/lib/wine/wineserver; }) || true
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "SKIP: Wine is not installed (Debian package wine64)"
  exit 77
fi
[ -f "$build/KvModules.sh" ] || { echo "FAIL: $build/KvModules.sh is missing; configure the windows preset first"; exit 1; }
. "$build/KvModules.sh"  # kv_modules, generated from the build's one list of the modules
module_dlls=()
for m in $kv_modules; do module_dlls+=("$m.dll"); done
[ -f "$build/KvTestFacts.sh" ] || { echo "FAIL: $build/KvTestFacts.sh is missing; configure the windows preset first"; exit 1; }
. "$build/KvTestFacts.sh"  # kv_accepted, the controls the agent accepts: tests/TestFacts.cmake
for f in KvAgent.exe "${module_dlls[@]}" worker.exe relayclient.exe kvcontrol.exe kvcode.exe; do
  [ -f "$build/bin/$f" ] || { echo "FAIL: $build/bin/$f is missing; build the windows preset first"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvwine.XXXXXX")
export WINEPREFIX=$work/prefix
# A service under Wine's manager does not inherit this shell's environment: an endpoint directory
# set here would give the worker and the tools other pipe names than the agent's.
unset KV_IPC_DIR
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
cleanup() {
  "$wineserver" -k >/dev/null 2>&1
  "$wineserver" -w >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# run DIR PROGRAM [ARGS]: runs a program in DIR through cmd; $out is its output, $code its whole
# exit code (signed decimal, as cmd prints it). $events: the events it reported ("TYPE ID").
run() {
  local dir=$1 attempt
  shift
  for attempt in 1 2 3; do
    run_once "$dir" "$@"
    not_started "$dir" "${1%% *}" || return 0
    echo "note: Wine could not start ${1%% *} in $dir (attempt $attempt): $(tr '\n' '|' <<<"$out") $(grep -v 'fixme:advapi' "$work/run.err" | tr '\n' '|')"
    sleep 0.5
  done
}
run_once() {
  local dir=$1 line
  shift
  # No blank before "&": cmd would hand it to the program as part of the command line.
  out=$(cd "$dir" && env "${row_env[@]}" WINEDEBUG=-all,fixme+advapi timeout 120 "$wine" cmd /c "$*& echo KVEXIT=%ERRORLEVEL%" 2>"$work/run.err" | tr -d '\r')
  out=$(echo "$out" | sed 's/ KVEXIT=/\nKVEXIT=/')
  line=$(echo "$out" | grep '^KVEXIT=' | tail -1)
  code=${line#KVEXIT=}
  out=$(grep -v '^KVEXIT=' <<<"$out")
  events=$(ReportedEvents <"$work/run.err")
}
# not_started DIR PROGRAM: Wine made no process for a program that is there (now and then, as
# seen: cmd's 9009, or its fallback's "could not be started"); nothing ran, so the step may be
# tried again. A program that is not there keeps its 9009.
not_started() {
  [ -e "$1/$2" ] || [ -e "$1/$2.exe" ] || [ -e "$rowbin/${2##*\\}" ] || return 1
  [ "$code" = 9009 ] || grep -q 'Application could not be started' <<<"$out"
}
# "TYPE ID" for each ReportEventW, from Wine's debug messages.
ReportedEvents() {
  sed -n 's/.*ReportEventW ([0-9A-Fa-f]*,0x\([0-9a-f]*\),0x[0-9a-f]*,0x\([0-9a-f]*\),.*/\1 \2/p' |
    while read -r type id; do echo "$((16#$type)) $((16#$id))"; done
}
ServiceEvents() { ReportedEvents <"$work/services.err"; }
low20() { echo $(( ($1 & 0xFFFFFFFF) & 0xFFFFF )); }
hex() { printf '0x%x' $(( $1 & 0xFFFFFFFF )); }
wait_for() {  # wait_for FILE TEXT [TENTHS]
  local i
  for ((i = 0; i < ${3:-100}; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
count_of() { grep -c -- "$2" "$1" 2>/dev/null || true; }
until_true() {  # until_true TENTHS COMMAND...: polls until the command succeeds
  local i tenths=$1
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
service_event_count() { ServiceEvents | grep -cx "$1"; }
service_query() { "$wine" "$rowbin/kvcontrol.exe" query KvAgent 2>&1 | tr -d '\r'; }
stopped() { sc_out=$("$wine" sc query KvAgent 2>&1 | tr -d '\r'); grep -Eq "STATE +: 1 +STOPPED" <<<"$sc_out"; }
# The status as kvcontrol prints it, less the service-specific code when that is 0 (the POSIX
# manager's lines have no such field).
status_line() { service_query | grep '^state=' | sed 's/ specific=0$//'; }
spawn() {  # spawn OUTPUT PROGRAM ARGS...: a program of the row's bin in the background; $! its pid
  local output=$1
  shift
  (cd "$rowbin" && exec env "${row_env[@]}" "$wine" "$@" >"$output" 2>&1) &
  row_pids+=($!)
}
# A file's bytes contain TEXT, whose \r, \n and \t stand for those characters.
file_has() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import sys
text = sys.argv[2].replace("\\r", "\r").replace("\\n", "\n").replace("\\t", "\t")
try:
    sys.exit(0 if text.encode() in open(sys.argv[1], "rb").read() else 1)
except OSError:
    sys.exit(1)
EOF
}
log_text() { tr -d '\r' <"$rowbin/KvAgent.log" 2>/dev/null; }
# Worker commands in order; without logon (6) unless asked: it goes out once per process, from
# 128 or earlier from the run loop, which finds Wine's own explorer.exe within a few seconds.
worker_commands() {
  grep -o 'packet command=[0-9]*' "$rowbin/worker.log" 2>/dev/null | cut -d= -f2 |
    { if [ "${1:-}" = all ]; then cat; else grep -vx 6; fi; } | tr '\n' ' ' | sed 's/ $//'
}

# --- the steps. Each returns 0 when it holds, 1 with $detail when it does not, 77 with $detail
# when this machine lacks what it needs.

step_without() { rm -f "$rowbin/$1"; }
step_write() { /usr/bin/python3 -c 'import sys; open(sys.argv[1], "wb").write(sys.argv[2].replace("\\r", "\r").replace("\\n", "\n").encode())' "$rowbin/${1%% *}" "${1#* }"; }
step_fake() {  # fake MODULE [VARIANT]: fakes/VARIANT/MODULE.dll (good unless named) in bin/
  local module=${1%% *} variant=good
  [ "$module" != "$1" ] && variant=${1#* }
  [ -f "$build/fakes/$variant/$module.dll" ] || { detail="$build/fakes/$variant/$module.dll was not built"; return 77; }
  cp "$build/fakes/$variant/$module.dll" "$rowbin/$module.dll"
}
windows_path() { echo "Z:${1//\//\\}"; }
# plant MODULE: the planted library of that name in a directory on the PATH of every later
# program (WINEPATH) and in the directory they now run in, which is no longer bin/. Once loaded, it
# writes bin/planted.marker.
step_plant() {
  local planted=$build/fakes/planted/$1.dll
  [ -f "$planted" ] || { detail="$planted was not built"; return 77; }
  mkdir -p "$rowdir/on-path" "$rowdir/current"
  cp "$planted" "$rowdir/on-path/$1.dll"
  cp "$planted" "$rowdir/current/$1.dll"
  row_env+=("WINEPATH=$(windows_path "$rowdir/on-path")" "KV_PLANTED_MARKER=$(windows_path "$rowbin/planted.marker")")
  row_cwd=$rowdir/current
}
step_env() { row_env+=("$1"); }
step_shipped() {
  # The binaries as they ship: stripped, their DWARF beside them in .debug/.
  [ -d "$build/stripped" ] && cp -r "$build/stripped/." "$rowbin/"
  rm -f "$rowbin"/*.log "$rowbin"/*.dmp "$rowbin/.stamp"
}
step_worker() {
  spawn "$rowdir/worker.out" worker.exe --log worker.log
  worker_pid=$!
  wait_for "$rowbin/worker.log" "worker listening" || { detail="worker.exe does not listen"; return 1; }
}
step_watch() {
  spawn "$rowdir/watch.txt" kvcontrol.exe watch KvAgent 120000
  watcher=$!
  wait_for "$rowdir/watch.txt" "state=" 300 || { detail="kvcontrol watch printed nothing"; return 1; }
}
step_run() {
  local program=${1%% *} arguments=
  [ "$program" != "$1" ] && arguments=" ${1#* }"
  local began=$(date +%s%N)
  if [ -n "$row_cwd" ]; then
    run "$row_cwd" "$(windows_path "$rowbin/$program.exe")$arguments"
  else
    run "$rowbin" "$program.exe$arguments"
  fi
  took_ms=$(( ($(date +%s%N) - began) / 1000000 ))
  [ -n "$events" ] && row_run_events+="$events"$'\n'
  [ "$1" = "KvAgent -i" ] && row_installed=1
  return 0
}
step_exit() {
  expected=$1
  detail="exit code ${code:-none} ($(hex "${code:-0}")); output: $out"
  case "$1" in
    failure) [ $(( ${code:-0} & 0x3FF )) != 0 ] ;;
    0) [ "${code:-x}" = 0 ] ;;
    *) if [ ${#1} -gt 7 ]; then [ "$(hex "${code:-0}")" = "$1" ]; else [ "$(low20 "${code:-0}")" = $(( $1 )) ]; fi ;;
  esac
}
step_trace_lines() { detail="log: $(log_text)"; [ "$(log_text | wc -l)" = "$1" ]; }
step_trace_exit() {
  local line=$(( (code & 0xFFFFFFFF) >> 20 ))
  detail="log: $(log_text)"
  log_text | grep -Eq "L1 6000 FUN-->wWinMain,LINE-->[0-9]+\. Err=$1,Ret=$(hex "$code")\(line:$line\)$" || return 1
  placed[code]=$(hex "$code") placed[line]=$line
}
step_output() { detail="output: $out"; grep -qxF -- "$1" <<<"$out"; }
step_output_match() { detail="output: $out"; grep -Eq -- "$1" <<<"$out"; }
step_output_count() { detail="output: $out"; [ "$(grep -cF -- "${1#* }" <<<"$out")" = "${1%% *}" ]; }
step_output_lines() {
  detail="output: $(sort <<<"$out" | uniq -c | tr -s ' ' | tr '\n' '|')"
  [ "$(grep -c '' <<<"$out")" = "${1%% *}" ] && [ -z "$(grep -vxF -- "${1#* }" <<<"$out")" ]
}
step_file() { detail="$(tr '\r\n' '  ' <"$rowbin/${1%% *}" 2>/dev/null)"; file_has "$rowbin/${1%% *}" "${1#* }"; }
step_file_soon() {
  until_true 50 file_has "$rowbin/${1%% *}" "${1#* }" && return 0
  detail="$(tr '\r\n' '  ' <"$rowbin/${1%% *}" 2>/dev/null)"
  return 1
}
step_file_empty() { detail="$(cat "$rowbin/$1" 2>/dev/null)"; [ ! -s "$rowbin/$1" ]; }
step_file_starts() {
  local file=$rowbin/${1%% *} text=${1#* }
  detail="starts with $(head -c ${#text} "$file" 2>/dev/null)"
  [ "$(head -c ${#text} "$file" 2>/dev/null)" = "$text" ] && [ "$(stat -c %s "$file")" -gt 1000 ]
}
step_marker() {
  detail="KvConfig.ini: $(tr '\r\n' '  ' <"$rowbin/KvConfig.ini" 2>/dev/null)"
  /usr/bin/python3 - "$rowbin/KvConfig.ini" "$code" "$expected" <<'EOF'
import re, sys
raw = open(sys.argv[1], "rb").read()
found = re.search(rb"\[Install\]\r\nService=(-?\d+)\r\n", raw)
assert found, raw
assert sys.argv[3] == "failure" or int(found.group(1)) == int(sys.argv[2]), (found.group(1), sys.argv[2])
EOF
}
shows_state() { [[ "$("$wine" sc query KvAgent 2>&1 | tr -d '\r')" =~ STATE\ +:\ [0-9]+\ +$1 ]]; }
step_state() {
  if [ "$1" = gone ]; then  # Wine's sc prints nothing for a missing service
    detail="query: $(service_query)"
    until_true 100 service_gone
  else
    until_true 100 shows_state "$1"
    local held=$?
    detail="sc: $("$wine" sc query KvAgent 2>&1 | tr -d '\r')"
    return $held
  fi
}
step_exit_code() { stopped; detail="sc: $sc_out"; grep -Eq "WIN32_EXIT_CODE +: $1 " <<<"$sc_out"; }
new_events() {  # the events since the last check: the runs' first, then the service's
  printf '%s' "$row_run_events"
  ServiceEvents | tail -n +$((service_events_seen + 1))
}
step_events() {
  local wanted= entry
  local -a entries=()
  [ -n "$1" ] && mapfile -t entries < <(sed 's/ | /\n/g' <<<"$1")
  for entry in "${entries[@]}"; do wanted+="$(cut -d' ' -f1-2 <<<"$entry")"$'\n'; done
  until_true 100 eval '[ "$(new_events | grep -c "")" -ge ${#entries[@]} ]'
  local seen=$(new_events)
  [ -n "$seen" ] && seen+=$'\n'
  detail="events [$(tr '\n' '|' <<<"$seen")], expected [$(tr '\n' '|' <<<"$wanted")]"
  service_events_seen=$(ServiceEvents | grep -c '')
  row_run_events=
  [ "$seen" = "$wanted" ] || return 1
  # Braces mark the insertion strings, which Wine's eventlog channel shows.
  local insertion
  while read -r insertion; do
    [ -z "$insertion" ] && continue
    detail="no insertion string $insertion in the service's reports"
    wait_for_new_service_text "ReportEventW L\"$insertion\"" || return 1
  done < <(grep -o '{[^}]*}' <<<"$1" | tr -d '{}')
  return 0
}
new_service_text() { tail -c +$((service_bytes + 1)) "$work/services.err" | grep -qF -- "$1"; }
wait_for_new_service_text() { until_true 50 new_service_text "$1"; }
step_status() { detail="status [$(status_line)]"; [ "$(status_line)" = "$1" ]; }
# The watcher sees changes, not reports: repeated reports show once, and a pending state that ends
# in the stopped state within a millisecond may be missed.
step_history() {
  until_true 300 eval '! kill -0 "$watcher" 2>/dev/null'
  local -a seen=() expected=() quick=()
  mapfile -t seen < <(tr -d '\r' <"$rowdir/watch.txt" | grep -v 'exit=0x435' | sed 's/ specific=0$//')  # 1077: Wine's own state before the first report
  local entry last= i
  while read -r entry; do
    [ "$entry" = "$last" ] && continue
    expected+=("$entry") last=$entry
  done < <(sed 's/ | /\n/g' <<<"$1")
  for i in "${!expected[@]}"; do
    [[ "${expected[$i]}" == state=[23]\ * && "${expected[$((i + 1))]:-}" == state=1\ * ]] ||
      quick+=("${expected[$i]}")
  done
  detail="status changes: $(printf '%s|' "${seen[@]}")"
  lines_match seen expected || lines_match seen quick
}
lines_match() {  # lines_match SEEN EXPECTED: as many lines, each matching its expression whole
  local -n have=$1 want=$2
  [ "${#have[@]}" = "${#want[@]}" ] || return 1
  local i
  for i in "${!want[@]}"; do [[ "${have[$i]}" =~ ^(${want[$i]})$ ]] || return 1; done
}
step_stopped_with() {
  until_true 100 eval '[[ "$(status_line)" == state=1\ * ]]'
  local status=$(status_line)
  local exit_code=$(sed -n 's/.* exit=\(0x[0-9a-f]*\).*/\1/p' <<<"$status")
  detail="status [$status]"
  [ -n "$exit_code" ] || return 1
  placed[exit]=$exit_code
  if [ "$1" = failure ]; then [ "$exit_code" != 0x0 ]; else [ "$(low20 "$exit_code")" = $(( $1 )) ]; fi
}
step_worker_log() { detail="worker: $(tr '\n' '|' <"$rowbin/worker.log")"; wait_for "$rowbin/worker.log" "$1" 50; }
step_worker_log_count() {
  local text=${1#* } wanted=${1%% *}
  until_true 50 eval '[ "$(count_of "$rowbin/worker.log" "$text")" -ge "$wanted" ]'
  detail="worker: $(tr '\n' '|' <"$rowbin/worker.log")"
  [ "$(count_of "$rowbin/worker.log" "$text")" = "$wanted" ]
}
step_commands() {
  local -a wanted=($1)
  until_true 50 eval '[ $(( $(wc -w <<<"$(worker_commands)") - commands_seen )) -ge ${#wanted[@]} ]'
  local -a all=($(worker_commands))
  local fresh="${all[*]:commands_seen}"
  commands_seen=${#all[@]}
  detail="new commands [$fresh]"
  [ "$fresh" = "$1" ]
}
command_count() { worker_commands all | tr ' ' '\n' | grep -cx "$1"; }
step_command_count() {
  local command=${1%% *} wanted=${1#* }
  until_true 50 eval '[ "$(command_count "$command")" -ge "$wanted" ]'
  detail="commands [$(worker_commands all)]"
  [ "$(command_count "$command")" = "$wanted" ]
}
# control CODE [EVENTTYPE] -> handler=N | error=N. ControlService succeeds for a delivered control
# whatever its handler answers, so Windows sees handler=N as a success alone.
step_control() {
  local text
  text=$("$wine" "$rowbin/kvcontrol.exe" control KvAgent ${1%% -> *} | tr -d '\r')
  local result=$(grep '^result=' <<<"$text") expected=${1#* -> }
  detail="$result"
  case "$expected" in
    handler=*) [ "$result" = "result=1 error=0" ] ;;
    error=*) [ "$result" = "result=0 $expected" ] ;;
  esac
}
log_has() { log_text | grep -qF -- "$1"; }
step_trace() { detail="log: $(log_text | tail -3)"; until_true 50 log_has "$1"; }
step_result_traced() {
  local results=$(tr -d '\r' <"$rowbin/KvAgent.results" 2>/dev/null | tail -1)
  local result=$(sed -n 's/.*code=\(0x[0-9a-f]*\).*/\1/p' <<<"$results")
  local last=$(log_text | grep ' L1 6000 ' | tail -1)
  detail="results [$results], last log line [$last]"
  [ -n "$result" ] && [[ "$last" == *"Ret=$result("* ]]
}
step_serve() {
  # ENDPOINT [OPTION...]: the options are words of their own
  spawn "$rowdir/peer.out" relayclient.exe --serve --endpoint $1
  peer_pid=$!
  detail="relayclient --serve: $(cat "$rowdir/peer.out" 2>/dev/null)"
  wait_for "$rowdir/peer.out" serving 300
}
step_served() { detail="peer: $(tr -d '\r' <"$rowdir/peer.out")"; wait_for "$rowdir/peer.out" "$1" 100; }
# SIGSTOP stops every thread of the Wine process that runs the Windows program.
step_freeze_peer() { kill -STOP "$peer_pid"; }
step_freeze_worker() { kill -STOP "$worker_pid"; }
# The worker's threads as Linux counts them: the Windows program's own and Wine's beside them.
worker_threads() { sed -n 's/^Threads:[[:space:]]*//p' "/proc/$worker_pid/status" 2>/dev/null; }
step_worker_threads() { worker_threads_seen=$(worker_threads); detail="no thread count"; [ -n "$worker_threads_seen" ]; }
step_worker_threads_within() {
  local now=$(worker_threads)
  detail="the worker has ${now:-no} threads, $worker_threads_seen before"
  [ -n "$now" ] && [ "$now" -le $(( worker_threads_seen + $1 )) ]
}
# The worker's open descriptors as Linux counts them: Wine gives each pipe handle in use one.
worker_files() { ls "/proc/$worker_pid/fd" 2>/dev/null | wc -l; }
step_worker_files() { worker_files_seen=$(worker_files); detail="no descriptor count"; [ "$worker_files_seen" -gt 0 ]; }
step_worker_files_over() {
  local now=$(worker_files)
  detail="the worker has $now descriptors, $worker_files_seen before"
  [ "$now" -gt $(( worker_files_seen + $1 )) ]
}
step_took_under() { detail="took $took_ms ms"; [ "$took_ms" -lt $(( $1 * 1000 )) ]; }
# idle-connections N ENDPOINT: relayclient holds N connections that send nothing, in the
# background, until the agent closes them; idle-closed-within reads what it saw.
step_idle_connections() {
  spawn "$rowdir/idle.out" relayclient.exe --idle "${1%% *}" --endpoint "${1#* }" --within 60
  idle_pid=$!
  wait_for "$rowdir/idle.out" "idle connected=" 600 && return 0
  detail="relayclient --idle: $(tr -d '\r' <"$rowdir/idle.out" 2>/dev/null)"
  return 1
}
step_idle_closed_within() {
  wait "$idle_pid" 2>/dev/null
  local out=$(tr -d '\r' <"$rowdir/idle.out")
  detail="relayclient --idle: ${out//$'\n'/|}"
  [[ "$out" =~ idle\ closed=([0-9]+)\ of\ ([0-9]+)\ after=([0-9]+) ]] &&
    [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] && [ "${BASH_REMATCH[3]}" -lt $(( $1 * 1000 )) ]
}

step_registry() {
  local image start_type source
  image=$("$wine" reg query 'HKLM\System\CurrentControlSet\Services\KvAgent' /v ImagePath 2>/dev/null | tr -d '\r')
  start_type=$("$wine" reg query 'HKLM\System\CurrentControlSet\Services\KvAgent' /v Start 2>/dev/null | tr -d '\r')
  source=$("$wine" reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\KvAgent' /v EventMessageFile 2>/dev/null | tr -d '\r')
  detail="image: $image start: $start_type source: $source"
  grep -q 'ImagePath.*"[A-Z]:\\.*\\KvAgent.exe"' <<<"$image" && grep -q '0x2' <<<"$start_type" &&
    grep -q 'KvAgent.exe' <<<"$source"
}
step_resources() {
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt").0
  /usr/bin/python3 -c 'import pefile' 2>/dev/null ||
    { detail="/usr/bin/python3 has no pefile (Debian package python3-pefile)"; return 77; }
  detail="check_resources.py: message table 100-108, version $version, icon, manifest (asInvoker, Windows 10/11), version information in the modules"
  /usr/bin/python3 "$here/check_resources.py" --version "$version" "$build/bin/KvAgent.exe" \
    "${module_dlls[@]/#/$build/bin/}"
}
step_read_dump() {
  local readers=${KV_MINIDUMP_READERS:-${XDG_CACHE_HOME:-$HOME/.cache}/kvagent/minidump-readers}/node_modules/minidump/bin/linux-x64
  local dump=$rowbin/dump6.dmp
  if [ ! -x "$readers/minidump_stackwalk" ] || [ ! -x "$readers/minidump_dump" ]; then
    detail="no minidump readers in $readers (npm install --ignore-scripts minidump@0.26.0, see scripts/setup)"
    return 77
  fi
  "$readers/minidump_stackwalk" -m "$dump" >"$rowdir/walk.txt" 2>/dev/null
  # minidump_dump rejects the file as a whole (Wine's dbghelp lists more memory ranges than
  # breakpad's limit of 4096, and a normal dump has no memory-info list) but prints the streams.
  "$readers/minidump_dump" "$dump" >"$rowdir/dump.txt" 2>/dev/null
  local crashed frame0 named tid
  crashed=$(grep '^Crash|' "$rowdir/walk.txt" | cut -d'|' -f4)
  frame0=$(grep "^${crashed:-x}|0|" "$rowdir/walk.txt" | cut -d'|' -f3)
  named=$(awk '/^MDException/ { e = 1 } e && /thread_id/ { print $3; exit }' "$rowdir/dump.txt")
  tid=$(log_text | sed -n 's/^[^[]*\[[0-9]*:\([0-9]*\)\].*ExceptionHandler.*/\1/p' | head -1)
  detail="minidump_stackwalk: $(grep -E '^(Crash|OS)\|' "$rowdir/walk.txt" | tr '\n' ' ') frame0=$frame0 exception thread=$named log thread=$tid"
  # "stack-overflow FUNCTION": a module's own thread overflowed in FUNCTION, and the crash
  # handler's own thread, which has stack, wrote the dump and the summary line; else the access
  # violation of crash-in-a-module, traced by the crashing thread itself.
  local reason=EXCEPTION_ACCESS_VIOLATION_WRITE function=CrashIfAsked writer=crashing
  [ "${1%% *}" = stack-overflow ] && reason=EXCEPTION_STACK_OVERFLOW function=${1#* } writer=other
  grep -q "^Crash|$reason|" "$rowdir/walk.txt" && [ "$frame0" = Transmit.dll ] &&
    [ -n "$tid" ] && [ -n "$named" ] || return 1
  if [ "$writer" = crashing ]; then [ "$named" = "$(printf '0x%x' "$tid")" ] || return 1
  else [ "$named" != "$(printf '0x%x' "$tid")" ] || return 1; fi
  # The report a person reads: frames from the DWARF of the binaries beside the dump.
  local report report_code version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt").0
  report=$(python3 "$root/scripts/crash-report" "$dump" "$rowbin" 2>&1)
  report_code=$?
  frame0=$(echo "$report" | sed -n 's/^ *0  //p' | head -1)
  detail="crash-report (exit $report_code): $report"
  [ "$report_code" = 77 ] && return 77
  grep -q "^Exception: $reason" <<<"$report" &&
    grep -Eq "^Transmit\.dll!$function[ (].*FakeComponent\.cpp:[0-9]+$" <<<"$frame0" &&
    { [ "$reason" = EXCEPTION_STACK_OVERFLOW ] ||
      { grep -q '^Exception: EXCEPTION_ACCESS_VIOLATION_WRITE at address 0x0$' <<<"$report" &&
        grep -Eq '^ +[0-9]+  KvAgent\.exe!Service::ParseStandardArgs\(wchar_t const\*\) .*CommandLineActions\.cpp:[0-9]+ \(scanned\)$' <<<"$report"; }; } &&
    grep -Eq "^  KvAgent\.exe +$version .* main$" <<<"$report" && grep -Eq "^  Transmit\.dll +$version " <<<"$report"
}

# The report of the same dump with another build's Transmit.dll beside it (the real module where
# the fake one crashed): refused by name (exit 3), or with --allow-mismatch reported with its
# frames marked; the frames past the first, which the walker found by scanning, say so.
step_report_mismatch() {
  local report report_code scanned_first
  report=$(python3 "$root/scripts/crash-report" "$rowbin/dump6.dmp" "$rowbin" 2>&1)
  scanned_first=$(grep -E '^ +[0-9]+  ' <<<"$report" | head -2 | grep -c '(scanned)')
  detail="crash-report of the matching build: frame 0 or 1 marked scanned: $report"
  [ "$scanned_first" = 0 ] && grep -Eq '^ +2  .* \(scanned\)$' <<<"$report" || return 1
  cp "$build/bin/Transmit.dll" "$rowbin/Transmit.dll"
  report=$(python3 "$root/scripts/crash-report" "$rowbin/dump6.dmp" "$rowbin" 2>&1)
  report_code=$?
  detail="crash-report with another build's Transmit.dll (exit $report_code): $report"
  [ "$report_code" = 3 ] && ! grep -q '^Exception:' <<<"$report" &&
    grep -Eq '^  \S*/Transmit\.dll: SizeOfImage 0x[0-9a-f]+, the dump.s 0x[0-9a-f]+' <<<"$report" || return 1
  report=$(python3 "$root/scripts/crash-report" --allow-mismatch "$rowbin/dump6.dmp" "$rowbin" 2>&1)
  report_code=$?
  detail="crash-report --allow-mismatch (exit $report_code): $report"
  # Frame 0 may be an inlined call: the function it was inlined into ends the chain.
  [ "$report_code" = 0 ] && grep -Eq '^   0  Transmit\.dll!.* \((another build|inlined)\)$' <<<"$report" &&
    grep -Eq '^ +([0-9]+  )?Transmit\.dll!.* \(another build\)$' <<<"$report" &&
    grep -Eq '^  Transmit\.dll .* ANOTHER BUILD$' <<<"$report"
}

# --- the package: KvAgent.msi installed, upgraded and removed silently by Wine's msiexec.
# msiexec NAME ARGS...: msiexec ARGS /qn /l*v NAME.log in $work; $code its exit status, $events the
# events its custom actions reported. Wine's msi writes a custom action's exit code only to its
# trace ("exit code is N"), which goes to NAME.err; Windows writes it to the log itself.
msiexec() {
  local name=$1
  shift
  (cd "$work" && WINEDEBUG=-all,fixme+advapi,trace+msi timeout 300 "$wine" msiexec "$@" /qn /l*v "$name.log" 2>"$work/$name.err")
  code=$?
  events=$(ReportedEvents <"$work/$name.err")
}
installed="$WINEPREFIX/drive_c/Program Files/Velmora Agent"
installed_files() { (cd "$installed" 2>/dev/null && LC_ALL=C ls | tr '\n' ' '); }
service_gone() { [[ "$(service_query)" == *error=1060* ]]; }
running_status() { [ "$(status_line)" = "state=4 $kv_accepted checkpoint=0 waithint=0 exit=0x0" ]; }
step_msi() {
  [ -f "$build/KvAgent.msi" ] || { detail="$build/KvAgent.msi was not built (wixl, Debian package wixl from msitools, see scripts/setup)"; return 77; }
  "msi_${1//-/_}"
}
msi_install() {
  cp "$build/KvAgent.msi" "$work/KvAgent.msi"
  package=KvAgent.msi row_package=KvAgent.msi
  local starts=$(count_of "$rowbin/worker.log" "packet command=8 ")
  local shipped=$(printf '%s\n' "${module_dlls[@]}" KvAgent.exe KvAgent.log kvcode.exe | LC_ALL=C sort | tr '\n' ' ')
  local unversioned=$(unversioned_files "$work/KvAgent.msi")
  msiexec install /i KvAgent.msi
  detail="msiexec /i: exit $code, service [$(service_query)], files [$(installed_files)], events [$events], File rows without the version $(project_version).0 [$unversioned]; log: $(grep -a 'Service\.' "$work/install.log" | tr -d '\r' | tr '\n' '|')"
  # The exe, the four modules and kvcode in Program Files\Velmora Agent, each with its version in
  # the File table; its -i (event 100) and -start left the service running, and the worker got
  # the start-up command.
  [ "$code" = 0 ] && [ -z "$unversioned" ] && until_true 100 running_status &&
    until_true 100 test "$(count_of "$rowbin/worker.log" "packet command=8 ")" -gt "$starts" &&
    [ "$(installed_files)" = "$shipped" ] && grep -qx "4 100" <<<"$events"
}
project_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt"; }
# The File table's rows whose version is not the project's (wixl writes none; the build adds them).
unversioned_files() {
  msiinfo export "$1" File | tr -d '\r' | tail -n +4 |
    awk -F'\t' -v v="$(project_version).0" '$5 != v || $6 != "1033" { printf "%s(%s) ", $3, $5 }'
}
image_path() {
  "$wine" reg query 'HKLM\System\CurrentControlSet\Services\KvAgent' /v ImagePath 2>/dev/null |
    tr -d '\r' | sed -n 's/.*ImagePath *REG_[A-Z_]*SZ *//p'
}
event_source_registered() {
  "$wine" reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\KvAgent' >/dev/null 2>&1
}
# The agent registered and running from another directory (the row's bin, as `C:\old\KvAgent.exe
# -i` and -start leave it): $old_image its image path; false with $detail when it does not run.
old_registration() {
  run "$rowbin" KvAgent.exe -i
  row_installed=1
  run "$rowbin" KvAgent.exe -start
  old_image=$(image_path)
  detail="the old registration: -start exit $code, image [$old_image], service [$(service_query)]"
  [ "$code" = 0 ] && until_true 100 running_status && [[ "$old_image" != *"Velmora Agent"* ]]
}
# An install over that registration takes the service over: the old process stops, the image path
# is the package's, and the package's agent runs, its own log beside it.
taken_over() {
  detail="msiexec /i over [$old_image]: exit $code, image [$(image_path)], service [$(service_query)], old log [$(log_text | tail -2 | tr '\n' '|')], installed log [$(tr -d '\r' <"$installed/KvAgent.log" 2>/dev/null | tail -2 | tr '\n' '|')]"
  [ "$code" = 0 ] && [[ "$(image_path)" == *'\Velmora Agent\KvAgent.exe"' ]] &&
    until_true 100 running_status && log_has "Agent->Run: Leaving" &&
    until_true 100 grep -q "Agent->Run: Entering" "$installed/KvAgent.log"
}
msi_over_old_registration() {
  old_registration || return 1
  cp "$build/KvAgent.msi" "$work/KvAgent.msi"
  package=KvAgent.msi row_package=KvAgent.msi
  msiexec takeover /i KvAgent.msi
  taken_over
}
# The old registration deleted while its process runs: marked for deletion (1072) until it stops.
# The package stops it, the registration goes, and -i registers the package's.
msi_over_marked_registration() {
  old_registration || return 1
  # Marked: the service runs on, and a new registration of the name is refused with 1072, which
  # Wine's sc writes to its err channel only.
  local deleted created
  run "$rowbin" sc delete KvAgent
  deleted=$code
  created=$(WINEDEBUG=err+sc "$wine" sc create KvAgent binPath= 'C:\KvAgent.exe' 2>&1 | tr -d '\r')
  detail="sc delete: exit $deleted; sc create: [$created]; service [$(service_query)]"
  [ "$deleted" = 0 ] && grep -q 'failed to create service 1072' <<<"$created" && running_status || return 1
  cp "$build/KvAgent.msi" "$work/KvAgent.msi"
  package=KvAgent.msi row_package=KvAgent.msi
  msiexec marked /i KvAgent.msi
  taken_over
}
# A repair reinstalls KvAgent.exe: the service control removes the service, -i and -start bring it
# back, running the package's image (the worker gets a new start-up command). Wine's msiexec
# refuses /fa (1605 with the package, 1 with the product code); REINSTALL=ALL is the same repair.
msi_repair() {
  local starts=$(count_of "$rowbin/worker.log" "packet command=8 ")
  msiexec repair /i "${package:-KvAgent.msi}" REINSTALL=ALL REINSTALLMODE=vomus
  detail="msiexec /i REINSTALL=ALL: exit $code, image [$(image_path)], service [$(service_query)], events [$events]; log: $(tr -d '\r' <"$work/repair.log" 2>/dev/null | grep -a -i 'error\|return value [^1]\|Service\.' | tail -8 | tr '\n' '|') $(grep -a -v 'trace:msi\|fixme' "$work/repair.err" | tail -3 | tr '\n' '|')"
  [ "$code" = 0 ] && until_true 100 running_status && [[ "$(image_path)" == *'\Velmora Agent\KvAgent.exe"' ]] &&
    until_true 100 test "$(count_of "$rowbin/worker.log" "packet command=8 ")" -gt "$starts"
}
# A major upgrade to the next version: the old one goes first (else its -start would find the
# service running), the new one starts, KvConfig.ini stays.
msi_upgrade() {
  local wixl version major minor patch next old_product
  wixl=$(command -v wixl) || { detail="no wixl to build the next version's package"; return 77; }
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  IFS=. read -r major minor patch <<<"$version"
  next=$major.$minor.$((patch + 1))
  printf '[Product]\r\nChannel=stable\r\n' >"$installed/KvConfig.ini"
  old_product=$(tr -d '\r' <"$work/install.log" | sed -n 's/^Property(S): ProductCode = //p' | head -1)
  (cd "$build" && "$wixl" -a x64 -D Version="$next" -D BinDir=stripped -o "$work/KvAgent-next.msi" \
    "$root/packaging/KvAgent.wxs" KvModules.wxs 2>/dev/null)
  local starts=$(count_of "$rowbin/worker.log" "packet command=8 ")
  msiexec upgrade /i KvAgent-next.msi
  package=KvAgent-next.msi row_package=KvAgent-next.msi
  detail="msiexec upgrade to $next: exit $code, old product $old_product, service [$(service_query)], KvConfig.ini [$(cat "$installed/KvConfig.ini" 2>/dev/null)]"
  [ "$code" = 0 ] && [ -n "$old_product" ] &&
    ! "$wine" reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$old_product" >/dev/null 2>&1 &&
    until_true 100 running_status &&
    until_true 100 test "$(count_of "$rowbin/worker.log" "packet command=8 ")" -gt "$starts" &&
    [ "$(tr -d '\r' <"$installed/KvConfig.ini")" = "$(printf '[Product]\nChannel=stable')" ]
}
# msiexec /x runs -stop and -u (event 101), the service is gone (1060), the package's files and the
# event source's key that -i wrote go; the agent's log and settings, which the package never
# owned, stay.
msi_remove() {
  msiexec remove /x "${package:-KvAgent.msi}"
  [ "$code" = 0 ] && row_package=
  local left=$(installed_files)
  detail="msiexec /x: exit $code, service [$(service_query)], left [$left], events [$events]"
  [ "$code" = 0 ] && until_true 100 service_gone && grep -qx "4 101" <<<"$events" &&
    { [ "$left" = "KvAgent.log KvConfig.ini " ] || [ "$left" = "KvAgent.log " ]; } &&
    { ! event_source_registered || { detail+="; the event source's key is still there"; false; }; }
}
# A failing -i fails the install: a service that already has the display name makes CreateService
# refuse (1078, Transmit: the name is taken); the files are rolled back, KvConfig.ini records it.
msi_failed_install() {
  "$wine" sc create KvOther binPath= 'C:\windows\system32\notepad.exe' DisplayName= "Velmora Agent" >/dev/null 2>&1
  rm -f "$installed/KvConfig.ini"
  msiexec failed /i KvAgent.msi
  local action_code marker
  action_code=$(sed -n 's/.*custom_get_process_return exit code is \([0-9]*\).*/\1/p' "$work/failed.err" | head -1)
  marker=$(tr -d '\r' <"$installed/KvConfig.ini" 2>/dev/null | sed -n 's/^Service=//p')
  "$wine" sc delete KvOther >/dev/null 2>&1
  detail="msiexec exit $code, -i exit ${action_code:-none}, marker ${marker:-none}, service [$(service_query)], files [$(installed_files)]"
  [ "$code" != 0 ] && [ -n "$action_code" ] && [ "$(low20 "$action_code")" = $((0x40003)) ] &&
    [ "$marker" = "$action_code" ] && service_gone && [ ! -f "$installed/KvAgent.exe" ]
}

# The package goes to Program Files whatever directory msiexec is given, and only for every user:
# ALLUSERS="" (for this user alone) is refused before anything is installed.
msi_elsewhere() {
  local elsewhere='C:\users\Public\KvAgent' peruser_code peruser_files
  msiexec peruser /i KvAgent.msi 'ALLUSERS=""'
  peruser_code=$code peruser_files=$(installed_files)
  # Wine's msi logs a failed action's result as 0 (Windows as 3) and not the condition's message.
  tr -d '\r' <"$work/peruser.log" | grep -Eq 'LaunchConditions\. Return value [03]\.' ||
    peruser_code="$code, no launch condition"
  msiexec elsewhere /i KvAgent.msi "INSTALLDIR=$elsewhere" "AgentDir=$elsewhere"
  detail="ALLUSERS=\"\": exit $peruser_code, files [$peruser_files]; a directory given: exit $code, files [$(installed_files)], there [$(ls "$WINEPREFIX/drive_c/users/Public/KvAgent" 2>&1)]"
  local held=1
  [ "$peruser_code" != 0 ] && [[ "$peruser_code" != *condition* ]] && [[ "$peruser_files" != *KvAgent.exe* ]] && [ "$code" = 0 ] &&
    [ -f "$installed/KvAgent.exe" ] && [ ! -e "$WINEPREFIX/drive_c/users/Public/KvAgent" ] && held=0
  msiexec elsewhere-remove /x KvAgent.msi
  return $held
}

# --- endpoints no other process can take over. Wine gives every process of the prefix, services
# included, the prefix user's token (S-1-5-21-0-0-0-1000, administrators enabled), so the client's
# account check cannot tell a squatter from the service here; its process check (the server is
# the process the SCM runs as KvAgent) can, and that is what this step sees: the relay client
# refuses a Transmit server that is not the service (IpcErrPeerRefused) and sends it nothing, and
# -start fails at once, the service stopping with Transmit's IpcErrEndpointBusy, traced, with
# error event 107.
step_squat() {
  local squat_pipe='\\.\pipe\KvAgent.transmit' refused refused_code
  spawn "$rowdir/squat.txt" kvcontrol.exe squat "$squat_pipe"
  detail="kvcontrol squat did not take $squat_pipe: $(cat "$rowdir/squat.txt")"
  wait_for "$rowdir/squat.txt" "squatting" 100 || return 1
  refused=$(cd "$rowbin" && timeout 60 "$wine" relayclient.exe hello 2>&1 | tr -d '\r')
  refused_code=$(echo "$refused" | sed -n 's/.*cannot connect to the transmit endpoint (\(0x[0-9a-f]*\)).*/\1/p')
  detail="relay client against the squatter: $refused; squatter: $(cat "$rowdir/squat.txt")"
  [ -n "$refused_code" ] && [ $(( refused_code & 0xFFF )) = $((0x211)) ] &&
    wait_for "$rowdir/squat.txt" "client sent 0 bytes" 50 || return 1
  run "$rowbin" KvAgent.exe -i
  row_installed=1
  local squat_events=$(service_event_count "1 107") squat_start=$(date +%s)
  run "$rowbin" KvAgent.exe -start
  local squat_code=$code squat_seconds=$(( $(date +%s) - squat_start ))
  until_true 100 stopped
  local squat_exit=$(echo "$sc_out" | sed -n 's/.*WIN32_EXIT_CODE *: *\([0-9]*\).*/\1/p')
  detail="-start code ${squat_code:-none} after ${squat_seconds} s; sc: $sc_out; log: $(log_text | tail -3 | tr '\n' '|')"
  [ "$squat_code" != 0 ] && [ "$squat_seconds" -lt 20 ] && [ -n "$squat_exit" ] &&
    [ $(( squat_exit & 0xFFFFF )) = $(( 0x4020B )) ] &&
    log_text | grep -E "Ret=$(hex "$squat_exit")\(line:[0-9]+\)$" >/dev/null &&
    until_true 50 test "$(service_event_count "1 107")" -gt "$squat_events"
}

# --- the table
passed=0 failed=0 skipped=0
declare -A defines=([accepted]=$kv_accepted) placed
# skip_or_fail REASON: a precondition this machine lacks; CI provides every one of them.
skip_or_fail() {
  if [ -n "${KV_CI:-}" ]; then echo "FAIL: $row_name: $1 (KV_CI is set)"; failed=$((failed + 1))
  else echo "SKIP: $row_name: $1"; skipped=$((skipped + 1)); fi
}
begin_row() {
  rowdir=$work/rows/$row_name rowbin=$work/rows/$row_name/bin
  mkdir -p "$rowdir"
  cp -r "$build/bin" "$rowbin"
  rm -f "$rowbin"/*.log "$rowbin"/*.ini "$rowbin"/*.dmp "$rowbin"/*.results
  row_env=() row_pids=() row_run_events= placed=() row_installed=0 row_package= expected=0 code= out= took_ms=0
  row_cwd=
  worker_pid= peer_pid= watcher= idle_pid= worker_threads_seen= worker_files_seen= commands_seen=0
  service_events_seen=$(ServiceEvents | grep -c '')
  service_bytes=$(stat -c %s "$work/services.err")
}
end_row() {
  # A row that failed with the package installed removes it, so that the next row starts clean.
  if [ -n "$row_package" ] && [ -d "$installed" ]; then msiexec cleanup /x "$row_package"; fi
  if [ "$row_installed" = 1 ]; then
    run "$rowbin" KvAgent.exe -stop
    until_true 100 stopped
    run "$rowbin" KvAgent.exe -u
  fi
  local pid
  for pid in "${row_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${row_pids[@]}"; do wait "$pid" 2>/dev/null; done
}
# run_row: the steps of $row_name in $row_steps, a line each: line number, posix or windows or
# nothing, verb and argument, apart by the unit separator (a tab would let empty fields collapse).
run_row() {
  [ -n "${KV_SCENARIOS:-}" ] && ! grep -Eq -- "$KV_SCENARIOS" <<<"$row_name" && return
  case "$row_targets" in
    posix-only:*) echo "SKIP: $row_name: ${row_targets#posix-only: }"; skipped=$((skipped + 1)); return ;;
  esac
  begin_row
  local number only verb argument held lacking= outcome=pass name
  while IFS=$'\x1f' read -r -u 3 number only verb argument; do
    [ "$only" = posix ] && continue
    for name in "${!placed[@]}"; do argument=${argument//\$$name/${placed[$name]}}; done
    detail=
    if ! declare -F "step_${verb//-/_}" >/dev/null; then
      held=1 detail="no such step on this target"
    else
      "step_${verb//-/_}" "$argument" </dev/null
      held=$?
    fi
    if [ "$held" = 77 ]; then
      lacking+="${lacking:+; }$detail"
    elif [ "$held" != 0 ]; then
      echo "FAIL: scenarios.txt:$number: $row_name: $verb $argument: $detail"
      # What Wine's service manager said meanwhile: a service start it failed names its error.
      tail -c +$((service_bytes + 1)) "$work/services.err" | grep -a ':err:' |
        grep -av ':err:eventlog:' | head -5 | sed 's/^/  services.exe: /'
      outcome=fail
      break
    fi
  done 3<<<"$row_steps"
  end_row </dev/null
  if [ "$outcome" = fail ]; then failed=$((failed + 1))
  elif [ -n "$lacking" ]; then skip_or_fail "$lacking"
  else echo "PASS: $row_name"; passed=$((passed + 1)); fi
}
read_table() {
  local number=0 raw text row_started=0
  row_name= row_targets= row_steps=
  while IFS= read -r -u 4 raw || [ -n "$raw" ]; do
    number=$((number + 1))
    text=$(sed 's/^[ \t]*//; s/[ \t\r]*$//' <<<"$raw")
    case "$text" in
      ''|'#'*) ;;
      'define '*) text=${text#define }; defines[${text%% *}]=${text#* } ;;
      'scenario '*)
        [ "$row_started" = 1 ] && run_row
        row_started=1 row_name=${text#scenario } row_targets= row_steps= ;;
      'targets '*) row_targets=${text#targets } ;;
      *)
        local only= verb argument= name
        case "$text" in posix:\ *) only=posix text=${text#posix: } ;; windows:\ *) only=windows text=${text#windows: } ;; esac
        verb=${text%% *}
        [ "$verb" != "$text" ] && argument=${text#* }
        for name in "${!defines[@]}"; do argument=${argument//\$$name/${defines[$name]}}; done
        row_steps+="${row_steps:+$'\n'}$number"$'\x1f'"$only"$'\x1f'"$verb"$'\x1f'"$argument" ;;
    esac
  done 4<"$table"
  [ "$row_started" = 1 ] && run_row
}

start_time=$(date +%s)
# A fresh prefix; services.exe inherits the channels that show reported events and its errors.
boot_start=$(date +%s)
row_env=()
WINEDEBUG=-all,fixme+advapi,+eventlog,err+service timeout 180 "$wine" wineboot >"$work/boot.out" 2>"$work/services.err"
echo "wineboot: $(( $(date +%s) - boot_start )) s"
(cd "$work" && exec "$wine" "$build/bin/kvcontrol.exe" sleep >"$work/sleep.txt" 2>&1) &
wait_for "$work/sleep.txt" "sleeping" 300 || echo "kvcontrol sleep did not start"

read_table

echo "wine suite: $(( $(date +%s) - start_time )) s"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
