#!/bin/sh
# Writes each binary stripped into DIR, with its debug information in DIR/.debug/NAME, named by
# the binary's debug link: gdb and addr2line find it there by themselves.
# usage: StripBinaries.sh OBJCOPY DIR BINARY...
set -eu
objcopy=$1 dir=$2
shift 2
mkdir -p "$dir/.debug"
for binary; do
  name=$(basename "$binary")
  "$objcopy" --only-keep-debug "$binary" "$dir/.debug/$name"
  "$objcopy" --strip-all --add-gnu-debuglink="$dir/.debug/$name" "$binary" "$dir/$name"
done
