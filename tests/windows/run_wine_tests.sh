#!/usr/bin/env bash
# The cross-built KvAgent.exe, its modules and tools under Wine, with Wine's services.exe as the
# service manager: console start, install, verify, start, controls, relay, stop, remove, a failed
# install's marker and a crash dump. Everything happens in a throw-away WINEPREFIX.
#
# usage: tests/windows/run_wine_tests.sh [BUILD_DIR]      (default: build-windows)
# Exit status: 0 every scenario passed or was skipped with its reason, 1 one failed, 77 no Wine.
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
accepted=$kv_accepted
for f in KvAgent.exe "${module_dlls[@]}" worker.exe relayclient.exe kvcontrol.exe kvcode.exe; do
  [ -f "$build/bin/$f" ] || { echo "FAIL: $build/bin/$f is missing; build the windows preset first"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvwine.XXXXXX")
export WINEPREFIX=$work/prefix
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
cleanup() {
  "$wineserver" -k >/dev/null 2>&1
  "$wineserver" -w >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

passed=0 failed=0 skipped=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
skip() { echo "SKIP: $*"; skipped=$((skipped + 1)); }
# check NAME COMMAND...: passes when the command succeeds.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

# run DIR PROGRAM [ARGS]: runs a program in DIR through cmd; $out is its output, $code its whole
# exit code (signed decimal, as cmd prints it). $events: the events it reported ("TYPE ID").
run() {
  local dir=$1 line
  shift
  # No blank before "&": cmd would hand it to the program as part of the command line.
  out=$(cd "$dir" && WINEDEBUG=-all,fixme+advapi timeout 120 "$wine" cmd /c "$*& echo KVEXIT=%ERRORLEVEL%" 2>"$work/run.err" | tr -d '\r')
  out=$(echo "$out" | sed 's/ KVEXIT=/\nKVEXIT=/')
  line=$(echo "$out" | grep '^KVEXIT=' | tail -1)
  code=${line#KVEXIT=}
  out=$(grep -v '^KVEXIT=' <<<"$out")
  events=$(ReportedEvents <"$work/run.err")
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

start_time=$(date +%s)

# --- the PE file itself (no Wine needed)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt").0
if /usr/bin/python3 -c 'import pefile' 2>/dev/null; then
  check "resources: message table 100-108, version $version, icon, manifest (asInvoker, Windows 10/11); version information in the four modules" \
    /usr/bin/python3 "$here/check_resources.py" --version "$version" "$build/bin/KvAgent.exe" \
    "${module_dlls[@]/#/$build/bin/}"
else
  skip "resources: /usr/bin/python3 has no pefile (Debian package python3-pefile)"
fi

# --- a fresh prefix; services.exe inherits the debug channel that shows reported events
boot_start=$(date +%s)
WINEDEBUG=-all,fixme+advapi,+eventlog timeout 180 "$wine" wineboot >"$work/boot.out" 2>"$work/services.err"
echo "wineboot: $(( $(date +%s) - boot_start )) s"
bin=$work/bin
cp -r "$build/bin" "$bin"
rm -f "$bin"/*.log "$bin"/*.ini "$bin"/*.dmp
(cd "$bin" && exec "$wine" kvcontrol.exe sleep >"$work/sleep.txt" 2>&1) &
wait_for "$work/sleep.txt" "sleeping" 300 || echo "kvcontrol sleep did not start"

# --- console start: the dispatcher cannot connect (1063); the whole code is the exit code
run "$bin" KvAgent.exe
console_log=$(tr -d '\r' <"$bin/KvAgent.log" 2>/dev/null)
if [ "$(low20 "${code:-0}")" = $((0x06100)) ] &&
   [ "$(echo "$console_log" | wc -l)" = 1 ] &&
   grep -Eq "L1 6000 FUN-->wWinMain,LINE-->[0-9]+\. Err=1063,Ret=$(hex "$code")\(line:$(( (code & 0xFFFFFFFF) >> 20 ))\)$" <<<"$console_log"; then
  pass "console start: exit code $(hex "$code") and one 1063 trace"
else
  fail "console start: exit code ${code:-none} ($(hex "${code:-0}")), log: $console_log"
fi
rm -f "$bin/KvAgent.log"
decoded=$(cd "$bin" && "$wine" kvcode.exe "$code" 1063 2>&1 | tr -d '\r')
if grep -qx "  line    $(( (code & 0xFFFFFFFF) >> 20 ))" <<<"$decoded" && grep -qx "  module  0x06 KvAgent" <<<"$decoded" &&
   grep -q "^  number  0x100 (256) ErrSystemCall: " <<<"$decoded" && grep -q "^1063 (0x427): Win32 error 1063: ." <<<"$decoded"; then
  pass "kvcode.exe: the console start's code read back (line, KvAgent, ErrSystemCall) and 1063 with the system's text"
else
  fail "kvcode.exe $code 1063: $decoded"
fi

# --- a failed install (no Transmit.dll) writes the marker and keeps what was there
marked=$work/marked
cp -r "$bin" "$marked"
rm -f "$marked/Transmit.dll"
printf '[Product]\r\nChannel=stable\r\n' >"$marked/KvConfig.ini"
run "$marked" KvAgent.exe -i
marker_code=$code
if [ "$(low20 "${code:-0}")" = $((0x06110)) ] && /usr/bin/python3 - "$marked/KvConfig.ini" "$code" <<'EOF'; then
import configparser, sys
raw = open(sys.argv[1], "rb").read()
ini = configparser.ConfigParser()
ini.read_string(raw.decode("ascii"))
service = int(ini["Install"]["Service"])
assert b"[Install]\r\nService=" in raw, raw
assert ini["Product"]["Channel"] == "stable", raw
assert service == int(sys.argv[2]), (service, sys.argv[2])
EOF
  pass "failed install: exit code $(hex "$marker_code"), KvConfig.ini [Install] Service=$marker_code beside [Product]"
else
  fail "failed install: exit code ${marker_code:-none}; KvConfig.ini: $(cat "$marked/KvConfig.ini" 2>/dev/null | tr '\r\n' '  ')"
fi

# --- install and verify
run "$bin" KvAgent.exe -i
install_code=$code install_events=$events
sc_out=$(cd "$bin" && "$wine" sc query KvAgent 2>&1 | tr -d '\r')
image=$("$wine" reg query 'HKLM\System\CurrentControlSet\Services\KvAgent' /v ImagePath 2>/dev/null | tr -d '\r')
start_type=$("$wine" reg query 'HKLM\System\CurrentControlSet\Services\KvAgent' /v Start 2>/dev/null | tr -d '\r')
source=$("$wine" reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\KvAgent' /v EventMessageFile 2>/dev/null | tr -d '\r')
if [ "$install_code" = 0 ] && grep -q "SERVICE_NAME: KvAgent" <<<"$sc_out" && grep -Eq "STATE +: 1 +STOPPED" <<<"$sc_out" &&
   grep -q 'ImagePath.*"[A-Z]:\\.*\\KvAgent.exe"' <<<"$image" && grep -q '0x2' <<<"$start_type" &&
   grep -qx "4 100" <<<"$install_events" && grep -q 'KvAgent.exe' <<<"$source"; then
  pass "-i: service in Wine's SCM (sc query), quoted image path, automatic start, event source, event 100"
else
  fail "-i: code $install_code events [$install_events] sc: $sc_out image: $image start: $start_type source: $source"
fi
skip "-i recovery actions: Wine's SCM keeps no failure actions, so the restart after a crash cannot be seen here"
run "$bin" KvAgent.exe -i
if [ "$code" = 0 ] && [ -z "$events" ]; then
  pass "-i again: the service exists, nothing is done (exit 0, no event)"
else
  fail "-i again: code ${code:-none} events [$events] output: $out"
fi
run "$bin" KvAgent.exe -v
check "-v: exit 0 while installed" test "$code" = 0

# --- the worker, then start: the status sequence as the SCM reports it
(cd "$bin" && exec "$wine" worker.exe --log worker.log >worker.out 2>&1) &
if ! wait_for "$bin/worker.log" "worker listening"; then fail "worker.exe does not listen"; fi
(cd "$bin" && exec "$wine" kvcontrol.exe watch KvAgent 120000 >"$work/watch.txt" 2>&1) &
watcher=$!
wait_for "$work/watch.txt" "state=" 300 || echo "kvcontrol watch printed nothing"
run "$bin" KvAgent.exe -start
start_code=$code
query=$("$wine" "$bin/kvcontrol.exe" query KvAgent | tr -d '\r')
if [ "$start_code" = 0 ] && [ "$query" = "state=4 $accepted checkpoint=0 waithint=0 exit=0x0 specific=0" ] &&
   wait_for "$bin/worker.log" "packet command=8 timeout=180000 size=312 valid=yes" &&
   wait_for "$bin/worker.log" "dispatch connected"; then
  pass "-start: running (${accepted}), the start-up command reached the worker over its pipe"
else
  fail "-start: code $start_code status [$query]; worker: $(tr '\n' '|' <"$bin/worker.log")"
fi
check "-start: event 105 reported by the service" until_true 100 eval 'ServiceEvents | grep -x "4 105" >/dev/null'

# --- controls through ControlService (kvcontrol)
control() {  # control CODE: $result "result=N error=N", $status the status line
  local text
  text=$("$wine" "$bin/kvcontrol.exe" control KvAgent "$@" | tr -d '\r')
  result=$(echo "$text" | grep '^result=')
  status=$(echo "$text" | grep '^state=')
}
commands() { grep -o 'packet command=[0-9]*' "$bin/worker.log" | cut -d= -f2 | tr '\n' ' '; }
running="state=4 $accepted checkpoint=0 waithint=0 exit=0x0 specific=0"

# Logon (6) goes out once per process: from 128, or earlier from the run loop, which finds Wine's
# own explorer.exe within a few seconds.
control 128
wait_for "$bin/worker.log" "packet command=6 " 50
check "control 128: delivered, one logon command (6) in all at the worker" \
  test "$result" = "result=1 error=0" -a "$status" = "$running" -a "$(count_of "$bin/worker.log" "packet command=6 ")" = 1
before=$(count_of "$bin/worker.log" "packet command=7 ")
control 129
wait_for "$bin/worker.log" "packet command=7 " 50
check "control 129: delivered, logoff command (7) at the worker" \
  test "$result" = "result=1 error=0" -a "$(count_of "$bin/worker.log" "packet command=7 ")" = $((before + 1))
control 130
wait_for "$bin/worker.log" "packet command=9 " 50
check "control 130: delivered, shutdown command (9) at the worker, still running" \
  test "$result" = "result=1 error=0" -a "$(count_of "$bin/worker.log" "packet command=9 ")" = 1 -a "$status" = "$running"
events_before=$(ServiceEvents | grep -cx "1 106")
control 131
until_true 50 test "$(service_event_count "1 106")" -gt "$events_before"
check "control 131: ControlService succeeds although the handler refuses it; event 106 (error)" \
  test "$result" = "result=1 error=0" -a "$(service_event_count "1 106")" = $((events_before + 1))
control 4
check "interrogate: delivered, running" test "$result" = "result=1 error=0" -a "$status" = "$running"
control 2
check "pause (not accepted): refused with 1052" test "$result" = "result=0 error=1052"
control 13
power=$result
control 14 5
if [ "$power" = "result=0 error=87" ] && [ "$result" = "result=0 error=87" ]; then
  skip "power (13) and session (14) notifications: only the system sends them, with an event type; Wine's ControlService refuses both with 87 (the POSIX system tests inject them)"
else
  fail "controls 13/14: expected Wine's refusal with 87, got [$power] and [$result]"
fi

# --- the relay: relayclient -> Transmit pipe -> agent -> Dispatch pipe -> worker and back
reply=$(cd "$bin" && timeout 60 "$wine" relayclient.exe --show hello 2>&1 | tr -d '\r')
check "relay: a message reaches the worker and its echo comes back" \
  test "$reply" = "result=0x0 bytes=5 text=hello" -a "$(count_of "$bin/worker.log" "relay bytes=5 result=0x0")" = 1
reply=$(cd "$bin" && timeout 60 "$wine" relayclient.exe result=0x12345 2>&1 | tr -d '\r')
check "relay: the worker's failure comes back and is reported (event 107, error)" \
  eval '[ "$reply" = "result=0x12345 bytes=0" ] && wait_for "$work/services.err" "err:eventlog:ReportEventW L\"Ret=(0x12345)\"" 50'
reply=$(cd "$bin" && timeout 120 "$wine" relayclient.exe --clients 4 --count 25 a b 2>&1 | tr -d '\r' | sort | uniq -c | tr -s ' ')
check "relay: 4 clients at once, 200 messages, all answered" test "$reply" = " 200 result=0x0 bytes=1"

# --- stop: the stopped status carries exit code 0; then remove
run "$bin" KvAgent.exe -stop
stop_code=$code
stopped() { sc_out=$("$wine" sc query KvAgent 2>&1 | tr -d '\r'); grep -Eq "STATE +: 1 +STOPPED" <<<"$sc_out"; }
until_true 100 stopped
if [ "$stop_code" = 0 ] && grep -Eq "STATE +: 1 +STOPPED" <<<"$sc_out" && grep -Eq "WIN32_EXIT_CODE +: 0 " <<<"$sc_out"; then
  pass "-stop: stopped, exit code 0 recorded by the SCM (sc query)"
else
  fail "-stop: code $stop_code; sc: $sc_out"
fi
check "-stop: events 108 then 107 (information) reported" \
  eval 'ServiceEvents | grep -x -e "4 108" -e "4 107" | tr "\n" " " | grep "4 108 4 107" >/dev/null'
wait "$watcher" 2>/dev/null
seen=$(tr -d '\r' <"$work/watch.txt" | grep -v 'exit=0x435')  # 1077: Wine's own state before the first report
expected="state=2 accepted=0x0 checkpoint=1 waithint=0 exit=0x0 specific=0
state=4 $accepted checkpoint=0 waithint=0 exit=0x0 specific=0
state=3 $accepted checkpoint=2 waithint=0 exit=0x0 specific=0
state=1 $accepted checkpoint=0 waithint=0 exit=0x0 specific=0"
# Polling sees each change, not each report; a stop-pending state that is over within a
# millisecond may be missed.
if [ "$seen" = "$expected" ] || [ "$seen" = "$(grep -v '^state=3' <<<"$expected")" ]; then
  pass "status sequence: start-pending (checkpoint 1), running, stop-pending (checkpoint 2), stopped with 0 ($(echo "$seen" | wc -l) changes seen)"
else
  fail "status sequence: $(echo "$seen" | tr '\n' '|')"
fi

run "$bin" KvAgent.exe -u
uninstall_code=$code uninstall_events=$events
sc_out=$("$wine" "$bin/kvcontrol.exe" query KvAgent 2>&1 | tr -d '\r')  # Wine's sc prints nothing for a missing service
run "$bin" KvAgent.exe -v
if [ "$uninstall_code" = 0 ] && grep -qx "4 101" <<<"$uninstall_events" && grep -q 1060 <<<"$sc_out" &&
   [ "$(low20 "$code")" = $((0x40001)) ]; then
  pass "-u: removed (event 101; OpenService and -v then fail with 1060)"
else
  fail "-u: code $uninstall_code events [$uninstall_events]; sc: $sc_out; -v: $(hex "${code:-0}")"
fi

# --- the package: KvAgent.msi installed, upgraded and removed silently by Wine's msiexec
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
installed_files() { (cd "$installed" 2>/dev/null && LC_ALL=C ls | tr '\n' ' '); }
service_query() { "$wine" "$bin/kvcontrol.exe" query KvAgent 2>&1 | tr -d '\r'; }
service_gone() { [[ "$(service_query)" == *error=1060* ]]; }
msi=$build/KvAgent.msi
installed="$WINEPREFIX/drive_c/Program Files/Velmora Agent"
shipped=$(printf '%s\n' "${module_dlls[@]}" KvAgent.exe KvAgent.log | LC_ALL=C sort | tr '\n' ' ')
if [ ! -f "$msi" ]; then
  skip "msi: $msi was not built (wixl, Debian package wixl from msitools, see scripts/setup)"
else
  cp "$msi" "$work/KvAgent.msi"
  starts=$(count_of "$bin/worker.log" "packet command=8 ")
  msiexec install /i KvAgent.msi
  if [ "$code" = 0 ] && until_true 100 test "$(service_query)" = "$running" &&
     until_true 100 test "$(count_of "$bin/worker.log" "packet command=8 ")" -gt "$starts" &&
     [ "$(installed_files)" = "$shipped" ] && grep -qx "4 100" <<<"$events"; then
    pass "msi: msiexec /i /qn put the exe and the four modules in Program Files\\Velmora Agent; its -i (event 100) and -start left the service running and the worker got the start-up command"
  else
    fail "msi install: exit $code, service [$(service_query)], files [$(installed_files)], events [$events]; log: $(grep -a 'Service\.' "$work/install.log" | tr -d '\r' | tr '\n' '|')"
  fi

  # A major upgrade: the same files as the next version; the old one goes first, KvConfig.ini stays.
  wixl=$(command -v wixl)
  if [ -n "$wixl" ]; then
    IFS=. read -r major minor patch <<<"${version%.0}"
    next=$major.$minor.$((patch + 1))
    printf '[Product]\r\nChannel=stable\r\n' >"$installed/KvConfig.ini"
    old_product=$(tr -d '\r' <"$work/install.log" | sed -n 's/^Property(S): ProductCode = //p' | head -1)
    (cd "$build" && "$wixl" -a x64 -D Version="$next" -D BinDir=stripped -o "$work/KvAgent-next.msi" \
      "$root/packaging/KvAgent.wxs" KvModules.wxs 2>/dev/null)
    starts=$(count_of "$bin/worker.log" "packet command=8 ")
    msiexec upgrade /i KvAgent-next.msi
    if [ "$code" = 0 ] && [ -n "$old_product" ] &&
       ! "$wine" reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$old_product" >/dev/null 2>&1 &&
       until_true 100 test "$(service_query)" = "$running" &&
       until_true 100 test "$(count_of "$bin/worker.log" "packet command=8 ")" -gt "$starts" &&
       [ "$(tr -d '\r' <"$installed/KvConfig.ini")" = "$(printf '[Product]\nChannel=stable')" ]; then
      pass "msi: major upgrade to $next removed $version first (else its -start would find the service running), started the new one, kept KvConfig.ini"
    else
      fail "msi upgrade to $next: exit $code, old product $old_product, service [$(service_query)], KvConfig.ini [$(cat "$installed/KvConfig.ini" 2>/dev/null)]"
    fi
    package=KvAgent-next.msi
  else
    skip "msi major upgrade: no wixl to build the next version's package"
    package=KvAgent.msi
  fi

  msiexec remove /x "$package"
  left=$(installed_files)
  if [ "$code" = 0 ] && until_true 100 service_gone && grep -qx "4 101" <<<"$events" &&
     { [ "$left" = "KvAgent.log KvConfig.ini " ] || [ "$left" = "KvAgent.log " ]; }; then
    source_left=""
    "$wine" reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\KvAgent' >/dev/null 2>&1 &&
      source_left=" and the event source's registry key (-u removes the service, not its event source)"
    pass "msi: msiexec /x /qn ran -stop and -u (event 101), the service is gone (1060), the package's files removed; left behind: ${left}(the agent's log and settings, which the package never owned)$source_left"
  else
    fail "msi remove: exit $code, service [$(service_query)], left [$left], events [$events]"
  fi

  # A failing -i fails the install: a service that already has the display name makes
  # CreateService refuse (1078); the files are rolled back.
  "$wine" sc create KvOther binPath= 'C:\windows\system32\notepad.exe' DisplayName= "Velmora Agent" >/dev/null 2>&1
  rm -f "$installed/KvConfig.ini"
  msiexec failed /i KvAgent.msi
  action_code=$(sed -n 's/.*custom_get_process_return exit code is \([0-9]*\).*/\1/p' "$work/failed.err" | head -1)
  marker=$(tr -d '\r' <"$installed/KvConfig.ini" 2>/dev/null | sed -n 's/^Service=//p')
  if [ "$code" != 0 ] && [ -n "$action_code" ] && [ "$(low20 "$action_code")" = $((0x40003)) ] &&
     [ "$marker" = "$action_code" ] && service_gone &&
     [ ! -f "$installed/KvAgent.exe" ]; then
    pass "msi: a failing -i ($(hex "$action_code"), Transmit: the name is taken) fails the install (msiexec exit $code), the files are rolled back, KvConfig.ini records the code"
  else
    fail "msi failed install: msiexec exit $code, -i exit ${action_code:-none}, marker ${marker:-none}, service [$(service_query)], files [$(installed_files)]"
  fi
  "$wine" sc delete KvOther >/dev/null 2>&1
fi

# --- a crash inside a module: dump6.dmp beside the executable, read by breakpad's readers
# The binaries as they ship: stripped, their DWARF beside them in .debug/ (the fake is not).
crash=$work/crash
cp -r "$build/bin" "$crash"
[ -d "$build/stripped" ] && cp -r "$build/stripped/." "$crash/"
rm -f "$crash"/*.log "$crash"/*.dmp "$crash/.stamp"
if [ -f "$build/fakes/good/Transmit.dll" ]; then
  cp "$build/fakes/good/Transmit.dll" "$crash/Transmit.dll"
  KV_FAKE_CRASH=IsInstalled run "$crash" KvAgent.exe -v
  crash_log=$(tr -d '\r' <"$crash/KvAgent.log" 2>/dev/null)
  if [ "$(hex "${code:-0}")" = 0xc0000005 ] && [ "$(head -c 4 "$crash/dump6.dmp" 2>/dev/null)" = MDMP ] &&
     grep -q "ExceptionHandler ---> ExceptionCode=0xc0000005,retval=0x1,Ret=0x0,bShowReport=0" <<<"$crash_log"; then
    pass "crash: exit code 0xc0000005, dump6.dmp starts with MDMP, the filter's trace"
  else
    fail "crash: exit code ${code:-none}; dump: $(head -c 4 "$crash/dump6.dmp" 2>/dev/null); log: $crash_log"
  fi
  readers=${KV_MINIDUMP_READERS:-${XDG_CACHE_HOME:-$HOME/.cache}/kvagent/minidump-readers}/node_modules/minidump/bin/linux-x64
  if [ -x "$readers/minidump_stackwalk" ] && [ -x "$readers/minidump_dump" ] && [ -f "$crash/dump6.dmp" ]; then
    "$readers/minidump_stackwalk" -m "$crash/dump6.dmp" >"$work/walk.txt" 2>/dev/null
    # minidump_dump rejects the file as a whole (Wine's dbghelp lists more memory ranges than
    # breakpad's limit of 4096, and a normal dump has no memory-info list) but prints the streams.
    "$readers/minidump_dump" "$crash/dump6.dmp" >"$work/dump.txt" 2>/dev/null
    crashed=$(grep '^Crash|' "$work/walk.txt" | cut -d'|' -f4)
    frame0=$(grep "^${crashed:-x}|0|" "$work/walk.txt" | cut -d'|' -f3)
    named=$(awk '/^MDException/ { e = 1 } e && /thread_id/ { print $3; exit }' "$work/dump.txt")
    tid=$(echo "$crash_log" | sed -n 's/^[^[]*\[[0-9]*:\([0-9]*\)\].*ExceptionHandler.*/\1/p' | head -1)
    if grep -q '^Crash|EXCEPTION_ACCESS_VIOLATION_WRITE|0x0|' "$work/walk.txt" && [ "$frame0" = Transmit.dll ] &&
       [ -n "$tid" ] && [ "$named" = "$(printf '0x%x' "$tid")" ]; then
      pass "crash dump read by minidump_stackwalk: write access violation at 0x0 in Transmit.dll on thread $named"
    else
      fail "crash dump: $(grep -E '^(Crash|OS)\|' "$work/walk.txt" | tr '\n' ' ') frame0=$frame0 exception thread=$named log thread=$tid"
    fi
  else
    skip "crash dump readers: none in $readers (npm install --ignore-scripts minidump@0.26.0, see scripts/setup)"
  fi
  # The report a person reads: frames from the DWARF of the binaries beside the dump.
  report=$(python3 "$root/scripts/crash-report" "$crash/dump6.dmp" "$crash" 2>&1)
  report_code=$?
  frame0=$(echo "$report" | sed -n 's/^ *0  //p' | head -1)
  if [ "$report_code" = 77 ]; then
    skip "crash-report: the minidump readers are not installed"
  elif grep -q '^Exception: EXCEPTION_ACCESS_VIOLATION_WRITE at address 0x0$' <<<"$report" &&
     grep -Eq '^Transmit\.dll!CrashIfAsked .*FakeComponent\.cpp:[0-9]+$' <<<"$frame0" &&
     grep -Eq '^ +[0-9]+  KvAgent\.exe!Service::ParseStandardArgs\(wchar_t const\*\) .*CommandLineActions\.cpp:[0-9]+$' <<<"$report" &&
     grep -Eq "^  KvAgent\.exe +$version .* main$" <<<"$report" && grep -Eq "^  Transmit\.dll +$version " <<<"$report"; then
    pass "crash-report: the crashing frame is $frame0; the stripped KvAgent.exe's frames named from its .debug; KvAgent.exe and Transmit.dll $version in the module list"
  else
    fail "crash-report (exit $report_code): $report"
  fi
else
  skip "crash: $build/fakes/good/Transmit.dll was not built"
fi

# --- endpoints no other process can take over. Wine gives every process of the prefix, services
# included, the prefix user's token (S-1-5-21-0-0-0-1000, administrators enabled), so the client's
# account check cannot tell a squatter from the service here; its process check (the server is
# the process the SCM runs as KvAgent) can, and that is what these cases see.
squat_pipe='\\.\pipe\KvAgent.transmit'
(cd "$bin" && exec "$wine" kvcontrol.exe squat "$squat_pipe" >"$work/squat.txt" 2>&1) &
squatter=$!
if wait_for "$work/squat.txt" "squatting" 100; then
  refused=$(cd "$bin" && timeout 60 "$wine" relayclient.exe hello 2>&1 | tr -d '\r')
  refused_code=$(echo "$refused" | sed -n 's/.*cannot connect to the transmit endpoint (\(0x[0-9a-f]*\)).*/\1/p')
  check "squatter: the relay client refuses a Transmit server that is not the service (IpcErrPeerRefused) and sends it nothing" \
    eval '[ -n "$refused_code" ] && [ $(( refused_code & 0xFFF )) = $((0x211)) ] && wait_for "$work/squat.txt" "client sent 0 bytes" 50'
  run "$bin" KvAgent.exe -i
  squat_events=$(service_event_count "1 107")
  squat_start=$(date +%s)
  run "$bin" KvAgent.exe -start
  squat_code=$code squat_seconds=$(( $(date +%s) - squat_start ))
  until_true 100 stopped
  squat_exit=$(echo "$sc_out" | sed -n 's/.*WIN32_EXIT_CODE *: *\([0-9]*\).*/\1/p')
  if [ "$squat_code" != 0 ] && [ "$squat_seconds" -lt 20 ] && [ -n "$squat_exit" ] &&
     [ $(( squat_exit & 0xFFFFF )) = $(( 0x4020B )) ] &&
     tr -d '\r' <"$bin/KvAgent.log" | grep -E "Ret=$(hex "$squat_exit")\(line:[0-9]+\)$" >/dev/null &&
     until_true 50 test "$(service_event_count "1 107")" -gt "$squat_events"; then
    pass "squatter: -start fails at once (${squat_seconds} s, exit $(hex "$squat_code")), the service stops with Transmit's IpcErrEndpointBusy ($(hex "$squat_exit")), traced, error event 107"
  else
    fail "squatter: -start code ${squat_code:-none} after ${squat_seconds} s; sc: $sc_out; log: $(tr -d '\r' <"$bin/KvAgent.log" | tail -3 | tr '\n' '|')"
  fi
  run "$bin" KvAgent.exe -u
else
  fail "squatter: kvcontrol squat did not take $squat_pipe: $(cat "$work/squat.txt")"
fi
kill "$squatter" 2>/dev/null
wait "$squatter" 2>/dev/null

echo "wine suite: $(( $(date +%s) - start_time )) s"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
