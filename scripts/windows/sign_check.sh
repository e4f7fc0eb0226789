#!/usr/bin/env bash
# The publisher's signing flow on a throw-away certificate: makes a self-signed code-signing
# certificate with openssl, signs a copy of updater.exe with osslsigncode, checks that
# `osslsigncode verify` accepts the signature against that certificate and refuses the program
# once a byte of it has changed, and that the signed program still runs under Wine.
# Usage: scripts/windows/sign_check.sh UPDATER_EXE
set -euo pipefail
cd "$(dirname "$0")/../.."
updater_exe=$1

scratch=$(mktemp -d /tmp/updater-sign.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "signing check: $*" >&2
  exit 1
}

openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -subj "/CN=Varnel Test Publisher" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout "$scratch/publisher.key" -out "$scratch/publisher.crt" 2>/dev/null
osslsigncode sign -certs "$scratch/publisher.crt" -key "$scratch/publisher.key" -h sha256 \
  -n "Varnel updater" -i "https://example.invalid/varnel" \
  -in "$updater_exe" -out "$scratch/updater.exe" >/dev/null ||
  fail "osslsigncode could not sign $updater_exe"

osslsigncode verify -CAfile "$scratch/publisher.crt" -in "$scratch/updater.exe" \
  >"$scratch/verify.txt" 2>&1 || fail "the signature was not accepted: $(cat "$scratch/verify.txt")"
grep -q 'Signature verification: ok' "$scratch/verify.txt" ||
  fail "no good signature reported: $(cat "$scratch/verify.txt")"

# A changed byte inside the signed part must make the verification fail.
cp "$scratch/updater.exe" "$scratch/changed.exe"
printf '\x00' | dd of="$scratch/changed.exe" bs=1 seek=4096 conv=notrunc status=none
if osslsigncode verify -CAfile "$scratch/publisher.crt" -in "$scratch/changed.exe" \
  >/dev/null 2>&1; then
  fail "a changed program still verified"
fi

source scripts/windows/wine_env.sh
prepare_wine_prefix "$(dirname "$updater_exe")/../../wineprefix"
# Output to a file: Wine's background processes would keep a pipe open.
set +e
wine "$scratch/updater.exe" --version >"$scratch/version.txt" 2>&1
status=$?
set -e
[[ $status -eq 0 ]] || fail "the signed updater.exe exited with $status: $(cat "$scratch/version.txt")"
echo "signing check: passed; osslsigncode verify accepts the signed updater.exe, refuses a" \
  "changed copy, and the signed program runs under Wine"
