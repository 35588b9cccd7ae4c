#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Lints the manual page and checks its usage forms and exit statuses against the tool.
# Usage: check_manpage.sh MANPAGE VELKORN PRELOAD SOURCE_DIR
# (PRELOAD: the facility library, behind any that must come first; SOURCE_DIR: the tool's sources)
set -u
page=$1 tool=$2 preload=$3 sources=$4
# Without the manual tools the test is skipped (77), except in CI, which installs them.
for program in mandoc man col; do
    if ! command -v $program >/dev/null; then
        echo "check_manpage: $program is not installed" >&2
        [ -n "${CI:-}" ] && exit 1
        exit 77
    fi
done
status=0
fail() {
    echo "check_manpage: $1" >&2
    status=1
}

mandoc -Tlint -W warning "$page" || fail "mandoc -Tlint reports problems"
warnings=$(MANPAGER=cat MANWIDTH=200 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings: $warnings"

rendered=$(MANPAGER=cat MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
section() {
    awk -v name="$1" '/^[A-Z]/ { on = ($0 == name); next } on' <<<"$rendered" | sed 's/^ *//; /^$/d'
}

# The usage forms: the tool's synopsis lines without "Usage:" and without the description.
usage=$(exec -a velkorn "$tool" -h | sed -n '3,6p' | sed 's/^Usage://; s/^ *//; s/  .*$//')
synopsis=$(section SYNOPSIS)
[ "$usage" = "$synopsis" ] || fail "SYNOPSIS differs from the usage text:
--- usage
$usage
--- SYNOPSIS
$synopsis"

# The exit statuses: those the page lists, and those the tool returns.
listed=$(section "EXIT STATUS" | grep -oE '^[0-9]+( |$)' | tr -d ' ' | sort -n | tr '\n' ' ')
observed=""
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
run() {
    LD_PRELOAD=$preload DRAVELUNE_STATE=$state DRAVELUNE_ABSENT=1 "$tool" "$@" >/dev/null 2>&1
    observed+="$? "
}
run -h
run -L
run -A -A
run -C
observed=$(tr ' ' '\n' <<<"$observed" | sed '/^$/d' | sort -n | tr '\n' ' ')
[ "$listed" = "0 1 2 255 " ] || fail "EXIT STATUS lists '$listed', not 0 1 2 255"
[ "$listed" = "$observed" ] || fail "EXIT STATUS lists '$listed', the tool returns '$observed'"

# Every message that the tool's sources write is in DIAGNOSTICS.
diagnostics=$(section DIAGNOSTICS | tr '\n' ' ' | tr -s ' ')
messages=$({
    grep -ohE 'fatal_error\([0-9]+, "[^"]*"|perror\("[^"]*"' "$sources"/*.cpp
    # The listing's text when the table file cannot be opened.
    grep -oE '"[^"]*\\n"' "$sources/kernel_table.cpp"
} | sed -E 's/^[^"]*"//; s/"$//; s/\\n$//; s/^velkorn: //' | sort -u)
[ "$(wc -l <<<"$messages")" -ge 14 ] || fail "found only these messages in $sources: $messages"
while IFS= read -r message; do
    [[ $diagnostics == *"$message"* ]] || fail "DIAGNOSTICS lacks '$message'"
done <<<"$messages"

# File names come out whole at every width, never hyphenated or broken.
names='libdravelune-emu\.so|velkorn-emulated'
whole=$(grep -oE "$names" <<<"$rendered" | wc -l)
[ "$whole" -ge 4 ] || fail "the page names the launcher and the library only $whole times"
for width in $(seq 40 3 100); do
    count=$(MANPAGER=cat MANWIDTH=$width man -l "$page" 2>/dev/null | col -b | grep -oE "$names" | wc -l)
    [ "$count" = "$whole" ] || fail "at width $width, $((whole - count)) of $whole file names are broken across lines"
done
exit $status
