#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Fails unless each ELF file given carries the platform's standard hardening.
# Usage: check_hardening.sh i386|x86_64 FILE...
set -u
arch=$1
shift
status=0
fail() {
    echo "$file: $1" >&2
    status=1
}
for file in "$@"; do
    header=$(readelf -h -W "$file") || { fail "not an ELF file"; continue; }
    segments=$(readelf -l -W "$file")
    dynamic=$(readelf -d -W "$file")
    symbols=$(readelf --dyn-syms -W "$file")

    grep -q 'Type:[[:space:]]*DYN' <<<"$header" || fail "not position independent (type is not DYN)"
    if grep -q 'INTERP' <<<"$segments"; then
        grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "executable is not PIE"
    fi
    grep -q 'TEXTREL' <<<"$dynamic" && fail "has text relocations"
    grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment"
    grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" || fail "no BIND_NOW"
    grep -q ' __stack_chk_fail' <<<"$symbols" || fail "no stack protector (__stack_chk_fail)"
    grep -E ' __[a-z0-9_]+_chk(@| |$)' <<<"$symbols" | grep -vq '__stack_chk_fail' \
        || fail "no fortified __*_chk function"
    stack=$(grep 'GNU_STACK' <<<"$segments")
    [ -n "$stack" ] || fail "no GNU_STACK segment"
    grep -q 'RWE' <<<"$stack" && fail "executable stack"
    case $arch in
    i386) grep -q 'Machine:[[:space:]]*Intel 80386' <<<"$header" || fail "not an Intel 80386 ELF" ;;
    x86_64) grep -q 'Machine:[[:space:]]*Advanced Micro Devices X86-64' <<<"$header" || fail "not an x86-64 ELF" ;;
    esac
done
exit $status
