#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Lints the manual pages of velkorn-save and velkorn-restore and checks their exit statuses against the programs.
# Usage: check_save_manpages.sh DOC_DIR BUILD_DIR
set -u
doc=$1 build=$2
# Without the manual tools the test is skipped (77), except in CI, which installs them.
for program in mandoc man col; do
    if ! command -v $program >/dev/null; then
        echo "check_save_manpages: $program is not installed" >&2
        [ -n "${CI:-}" ] && exit 1
        exit 77
    fi
done
status=0
fail() {
    echo "check_save_manpages: $1" >&2
    status=1
}

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export DRAVELUNE_STATE=$state/table
printf 'tcp 1.2.3.4/80\n' >"$state/bad"

# The statuses a page lists, and those its program returns in the given runs.
check() {
    local program=$1
    shift
    local page=$doc/$program.8
    mandoc -Tlint -W warning "$page" || fail "mandoc -Tlint reports problems in $page"
    local warnings
    warnings=$(MANPAGER=cat MANWIDTH=200 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings: $warnings"
    local listed
    listed=$(MANPAGER=cat MANWIDTH=200 man -l "$page" 2>/dev/null | col -b |
        awk '/^[A-Z]/ { on = ($0 == "EXIT STATUS"); next } on' | sed 's/^ *//' | grep -oE '^[0-9]+( |$)' | tr -d ' ' | sort -n | tr '\n' ' ')
    local observed="" run
    for run in "$@"; do
        eval "\"$build/$program\" $run" </dev/null >/dev/null 2>&1
        observed+="$? "
    done
    observed=$(tr ' ' '\n' <<<"$observed" | sed '/^$/d' | sort -n | tr '\n' ' ')
    [ "$listed" = "$observed" ] || fail "$program: EXIT STATUS lists '$listed', the program returns '$observed'"
}

check velkorn-save "" "a" "> /dev/full"
check velkorn-restore "" "\"$state/bad\"" "a b"
exit $status
