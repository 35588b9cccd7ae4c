#!/usr/bin/env bash
# Lints the manual page and checks its usage forms and exit statuses against the tool.
# Usage: check_manpage.sh MANPAGE VELKORN PRELOAD (the facility library, behind any that must come first)
set -u
page=$1 tool=$2 preload=$3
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
exit $status
