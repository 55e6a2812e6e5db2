#!/usr/bin/env bash
# scripts/sign against a certificate authority made for this run alone: every file it signs
# verifies against that authority and no other, a file changed by one byte does not verify, the
# signed package packs exactly the signed binaries, and the tree holds no key.
#
# usage: tests/windows/sign_test.sh [BUILD_DIR]      (default: build-windows, built)
# Exit status: 0 passed, 1 a check failed, 77 osslsigncode, openssl or msitools is missing.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build-windows}
case "$build" in /*) ;; *) build=$root/$build ;; esac
for tool in osslsigncode openssl wixl msiextract msiinfo msibuild python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool (scripts/setup installs it)"; exit 77; }
done
[ -f "$build/stripped/KvAgent.exe" ] || { echo "FAIL: $build/stripped is missing; build the windows preset first"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kvsigntest.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
check() {  # check WHAT COMMAND...: the command succeeds
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then echo "PASS: $what"
  else echo "FAIL: $what: $(tail -3 "$work/check.out" | tr '\n' ' ')"; failed=1; fi
}
refuse() {  # refuse WHAT COMMAND...: the command fails
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then echo "FAIL: $what: it succeeded"; failed=1
  else echo "PASS: $what"; fi
}

# authority NAME: NAME.key, NAME.pem, a self-signed certificate authority.
authority() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KvAgent test authority $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
}
authority ca && authority other || { echo "FAIL: openssl could not make the authorities"; exit 1; }
# The code-signing certificate the authority issues, and the PKCS#12 file a release would be given.
password=$(openssl rand -hex 16)
openssl req -newkey rsa:2048 -nodes -subj "/CN=Velmora test signer" -keyout "$work/signer.key" \
  -out "$work/signer.csr" 2>/dev/null &&
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$work/signer.ext" &&
  openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 1 -extfile "$work/signer.ext" -out "$work/signer.pem" 2>/dev/null &&
  openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -certfile "$work/ca.pem" \
    -passout "pass:$password" -out "$work/signer.p12" ||
  { echo "FAIL: openssl could not make the signer"; exit 1; }
printf '%s\n' "$password" >"$work/password.txt"

signed=$work/signed
check "scripts/sign with the password in KV_SIGN_PASSWORD" \
  env KV_SIGN_PKCS12="$work/signer.p12" KV_SIGN_PASSWORD="$password" "$root/scripts/sign" --out "$signed" "$build"
check "scripts/sign with --pkcs12 and --password-file" \
  "$root/scripts/sign" --pkcs12 "$work/signer.p12" --password-file "$work/password.txt" --out "$work/signed2" "$build"
refuse "scripts/sign with a wrong password" \
  env KV_SIGN_PASSWORD=wrong "$root/scripts/sign" --pkcs12 "$work/signer.p12" --out "$work/signed3" "$build"
refuse "scripts/sign without a key" env -u KV_SIGN_PKCS12 KV_SIGN_PASSWORD=x "$root/scripts/sign" --out "$work/signed4" "$build"
[ ! -e "$work/signed3/KvAgent.exe" ] || { echo "FAIL: a failed signing left files"; failed=1; }

. "$build/KvModules.sh"  # kv_modules
# The agent, its modules and the package at least; whatever else the package packs besides.
files=(KvAgent.exe)
for module in $kv_modules; do files+=("$module.dll"); done
files+=(KvAgent.msi)
for file in "${files[@]}"; do
  [ -f "$signed/$file" ] || { echo "FAIL: scripts/sign left no $file"; failed=1; }
done
mapfile -t files < <(cd "$signed" && ls)

# flip FILE: one byte inside what the signature covers: the middle of a PE image (its signature is
# appended at the end), inside the cabinet of a package (a stream the signature hashes).
flip() {
  local offset
  case "$1" in
    *.msi) offset=$(grep -obUa MSCF "$1" | head -1 | cut -d: -f1); offset=$((offset + 64)) ;;
    *) offset=$(($(stat -c %s "$1") / 2)) ;;
  esac
  python3 - "$1" "$offset" <<'EOF'
import sys
path, offset = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, "rb").read())
data[offset] ^= 0x01
open(path, "wb").write(data)
EOF
}

for file in "${files[@]}"; do
  check "$file verifies against the test authority" osslsigncode verify -CAfile "$work/ca.pem" -in "$signed/$file"
  refuse "$file does not verify against another authority" osslsigncode verify -CAfile "$work/other.pem" -in "$signed/$file"
  cp "$signed/$file" "$work/changed-$file"
  flip "$work/changed-$file"
  refuse "$file changed by one byte does not verify" osslsigncode verify -CAfile "$work/ca.pem" -in "$work/changed-$file"
done
for file in KvAgent.exe KvAgent.msi; do
  refuse "the unsigned $file does not verify" osslsigncode verify -CAfile "$work/ca.pem" -in "$build/$([ "$file" = KvAgent.msi ] || echo stripped/)$file"
done

# What the signed package installs is what was signed, byte for byte.
mkdir "$work/extracted"
(cd "$work/extracted" && msiextract "$signed/KvAgent.msi" >/dev/null 2>&1)
for file in "${files[@]}"; do
  [ "$file" = KvAgent.msi ] && continue
  found=$(find "$work/extracted" -name "$file" -type f | head -1)
  check "the package packs the signed $file" cmp "$signed/$file" "${found:-/nonexistent}"
done

# The signed package is the build's package but for the files' sizes (a signature makes each
# longer): the same tables, the same files with the same versions.
file_rows() {  # the File table without its FileSize column
  msiinfo export "$1" File | tr -d '\r' | awk -F'\t' -v OFS='\t' '{ $4 = ""; print }' | sort
}
check "the signed package has the build's tables" test "$(msiinfo tables "$signed/KvAgent.msi" | sort)" = "$(msiinfo tables "$build/KvAgent.msi" | sort)"
check "the signed package has the build's files and versions" test "$(file_rows "$signed/KvAgent.msi")" = "$(file_rows "$build/KvAgent.msi")"

# No key or password of any kind lies in the tree.
keys=$(cd "$root" && git ls-files -z | xargs -0 grep -lE 'PRIVATE KEY-{5}|BEGIN [E]NCRYPTED' 2>/dev/null)
stores=$(cd "$root" && git ls-files | grep -Ei '\.(p12|pfx|key|pvk|snk)$')
check "the tree holds no private key or key store" test -z "$keys$stores"

[ "$failed" = 0 ] && echo "sign test: passed" || echo "sign test: FAILED"
exit "$failed"
