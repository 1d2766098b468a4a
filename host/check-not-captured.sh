#!/usr/bin/env bash
# check-not-captured.sh MODULE PROGRAM: fails when PROGRAM, which links the
# driver's objects itself, could capture a reference of the driver MODULE it
# loads: a symbol the module defines and still reaches through a dynamic
# relocation, which the program also exports, would bind to the program's
# copy instead of the module's own.
set -euo pipefail
module=$1 program=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm --defined-only "$module" | awk 'NF == 3 { print $3 }' | sort -u >"$tmp/defined"
nm -D --defined-only "$program" | awk 'NF == 3 { print $3 }' | sort -u >"$tmp/exported"
objdump -R "$module" | awk '$1 ~ /^[0-9a-f]+$/ && NF >= 3 { sub(/[+@].*/, "", $3); print $3 }' | sort -u >"$tmp/referenced"
# Clang's function sanitizer gives every indirectly called function type a
# weak type descriptor (_ZTIF..., _ZTSF...): one per type by design, whichever
# copy binds, and naming no code of the driver.
captured=$(comm -12 "$tmp/referenced" "$tmp/defined" | comm -12 - "$tmp/exported" | grep -v '^_ZT[IS]F' || true)
if [ -n "$captured" ]; then
  echo "the program would capture these references of the module:"
  echo "$captured"
  exit 1
fi
echo "$(wc -l <"$tmp/referenced") dynamic references of the module, none bound to the program's driver objects"
