#!/usr/bin/env bash
# The differential probe: build/bin/kvprobe on the POSIX layer and build-windows/bin/kvprobe.exe
# under Wine, in throw-away roots, must print the same lines, but for the lines named in
# known_differences.txt (each with its reason). A known difference that no longer differs is
# reported, so that the list stays true.
#
# usage: tests/probe/run_probe.sh [POSIX_BUILD_DIR] [WINDOWS_BUILD_DIR]   (default: build build-windows)
# Exit status: 0 the outputs agree, 1 they do not, 77 Wine or a build is missing.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
native=${1:-build}
windows=${2:-build-windows}
case "$native" in /*) ;; *) native=$root/$native ;; esac
case "$windows" in /*) ;; *) windows=$root/$windows ;; esac

wine=$(command -v wine64 || command -v wine || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; }) || true
wineserver=$(command -v wineserver || { [ -x /usr/lib/wine/wineserver ] && echo /usr/lib/wine/wineserver; }) || true
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "SKIP: Wine is not installed (Debian package wine64)"
  exit 77
fi
for f in "$native/bin/kvprobe" "$windows/bin/kvprobe.exe"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "SKIP: $f is missing; build both presets first"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvprobe.XXXXXX")
chmod 700 "$work"
export WINEPREFIX=$work/prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
cleanup() {
  "$wineserver" -k >/dev/null 2>&1
  "$wineserver" -w >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 700 "$work/native" "$work/wine" "$work/root"
KV_SCM_ROOT=$work/root "$native/bin/kvprobe" "$work/native" >"$work/native.txt"
"$wine" wineboot >/dev/null 2>&1
"$wine" "$windows/bin/kvprobe.exe" "Z:$work/wine" 2>/dev/null | tr -d '\r' >"$work/wine.txt"

known=$here/known_differences.txt
status=0
same=0
layer=0
theirs_known=0
# Lines pair up by their first word, the case's name.
while read -r name rest; do
  theirs=$(grep -m1 "^$name " "$work/wine.txt" | cut -d' ' -f2-)
  listed=$(grep -v '^#' "$known" | grep -m1 "^$name	" | cut -f2-)
  if [ "$rest" = "$theirs" ]; then
    [ -n "$listed" ] && echo "STALE: $name agrees now; take it off known_differences.txt"
    same=$((same + 1))
    continue
  fi
  if [ -n "$listed" ]; then
    echo "KNOWN: $name: $listed"
    case "$listed" in layer:*) layer=$((layer + 1)) ;; *) theirs_known=$((theirs_known + 1)) ;; esac
    continue
  fi
  echo "DIFFERS: $name"
  echo "  POSIX: $rest"
  echo "  Wine:  $theirs"
  status=1
done <"$work/native.txt"
if [ "$(wc -l <"$work/native.txt")" -ne "$(wc -l <"$work/wine.txt")" ]; then
  echo "DIFFERS: POSIX printed $(wc -l <"$work/native.txt") lines, Wine $(wc -l <"$work/wine.txt")"
  status=1
fi
# The conformance figure: cases answered as Wine answers, and the known differences by who departs
# from Windows.
echo "probe: $(wc -l <"$work/native.txt") cases: $same as Wine answers, $theirs_known where Wine departs from Windows, $layer the layer's own (README), $([ $status -eq 0 ] && echo agree || echo "do not agree")"
exit $status
