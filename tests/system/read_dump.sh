#!/bin/sh
# Reads a minidump with readers that no one here wrote (the prebuilt breakpad tools of the npm
# package "minidump" 0.26.0) and checks what a crash dump must show.
#
# usage: read_dump.sh DUMP EXECUTABLE [SIGNAL [FUNCTION [THREAD_ID]]]
#   SIGNAL     the crash reason starts with it, e.g. SIGSEGV
#   FUNCTION   a frame of the crashing thread is in a function whose name contains it
#              (symbols are made from EXECUTABLE with dump_syms)
#   THREAD_ID  the crashing thread's id (decimal): the exception names it and the reader
#              picks it as the crashing thread
# Exit status: 0 every check holds, 1 one failed, 77 the readers are not installed.
#
# The readers are looked for in $KV_MINIDUMP_READERS (the directory that holds node_modules),
# else in ${XDG_CACHE_HOME:-$HOME/.cache}/kvagent/minidump-readers. Install them with
#   npm install --ignore-scripts --prefix DIR minidump@0.26.0
set -u

dump=${1:?usage: read_dump.sh DUMP EXECUTABLE [SIGNAL [FUNCTION [THREAD_ID]]]}
executable=${2:?usage: read_dump.sh DUMP EXECUTABLE [SIGNAL [FUNCTION [THREAD_ID]]]}
signal=${3:-}
function=${4:-}
thread_id=${5:-}

readers_home=${KV_MINIDUMP_READERS:-${XDG_CACHE_HOME:-$HOME/.cache}/kvagent/minidump-readers}
readers=$readers_home/node_modules/minidump/bin/linux-x64
if [ ! -x "$readers/minidump_stackwalk" ] || [ ! -x "$readers/minidump_dump" ] || [ ! -x "$readers/dump_syms" ]; then
  echo "SKIP: no minidump readers in $readers_home;" \
       "install with: npm install --ignore-scripts --prefix $readers_home minidump@0.26.0" >&2
  exit 77
fi

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
  echo "read_dump: $*" >&2
  exit 1
}

# minidump_dump fails unless ThreadList, ModuleList, MemoryList, SystemInfo, MiscInfo and
# MemoryInfoList are all there and readable.
"$readers/minidump_dump" "$dump" >"$work/dump.txt" 2>"$work/dump.err" ||
  fail "minidump_dump rejects $dump: $(tail -3 "$work/dump.err")"

# Symbols where the stack walker looks: SYMDIR/NAME/ID/NAME.sym.
"$readers/dump_syms" "$executable" >"$work/module.sym" 2>/dev/null || fail "dump_syms $executable failed"
set -- $(head -1 "$work/module.sym")
[ "${1:-}" = MODULE ] || fail "dump_syms wrote no MODULE line"
mkdir -p "$work/symbols/$5/$4" && mv "$work/module.sym" "$work/symbols/$5/$4/$5.sym"

"$readers/minidump_stackwalk" -m "$dump" "$work/symbols" >"$work/walk.txt" 2>"$work/walk.err" ||
  fail "minidump_stackwalk failed: $(tail -3 "$work/walk.err")"

crash=$(grep '^Crash|' "$work/walk.txt") || fail "no crash line"
reason=$(echo "$crash" | cut -d'|' -f2)
crashing=$(echo "$crash" | cut -d'|' -f4)
echo "read_dump: $crash"

if [ -n "$signal" ]; then
  case "$reason" in
    "$signal"*) ;;
    *) fail "crash reason '$reason', expected $signal" ;;
  esac
fi

if [ -n "$function" ]; then
  awk -F'|' -v t="$crashing" -v f="$function" '$1 == t && index($4, f) { found = 1 } END { exit !found }' \
    "$work/walk.txt" || fail "no frame in $function on crashing thread $crashing: $(grep "^$crashing|" "$work/walk.txt")"
fi

if [ -n "$thread_id" ]; then
  expected=$(printf '0x%x' "$thread_id")
  named=$(awk '/^MDException/ { e = 1 } e && /thread_id/ { print $3; exit }' "$work/dump.txt")
  [ "$named" = "$expected" ] || fail "exception names thread $named, expected $expected"
  picked=$(awk -v n="$crashing" '/^MDRawThread$/ { i++ } /^  thread_id/ && i == n + 1 { print $3; exit }' \
    "$work/dump.txt")
  [ "$picked" = "$expected" ] || fail "reader's crashing thread $crashing is $picked, expected $expected"
fi
exit 0
