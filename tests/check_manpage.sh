#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Lints the manual pages and checks them against the programs: velkorn's usage forms, exit statuses
# and messages, and the exit statuses of velkorn-save and velkorn-restore.
# Usage: check_manpage.sh DOC_DIR BUILD_DIR PRELOAD SOURCE_DIR
# (PRELOAD: the facility library, behind any that must come first; SOURCE_DIR: the tool's sources)
set -u
doc=$1 build=$2 preload=$3 sources=$4
page=$build/velkorn.8 tool=$build/velkorn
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
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT

lint() {
    mandoc -Tlint -W warning "$1" || fail "mandoc -Tlint reports problems in $1"
    local warnings
    warnings=$(MANPAGER=cat MANWIDTH=200 man --warnings -l "$1" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings on $1: $warnings"
}
render() {
    MANPAGER=cat MANWIDTH=200 man -l "$1" 2>/dev/null | col -b
}
# A section of a rendered page, given as the second argument.
section() {
    awk -v name="$1" '/^[A-Z]/ { on = ($0 == name); next } on' <<<"$2" | sed 's/^ *//; /^$/d'
}
# The numbers at the start of the lines of EXIT STATUS, sorted, each followed by a blank.
listed_statuses() {
    section "EXIT STATUS" "$1" | grep -oE '^[0-9]+( |$)' | tr -d ' ' | sort -n | tr '\n' ' '
}
sorted() {
    tr ' ' '\n' | sed '/^$/d' | sort -n | tr '\n' ' '
}

lint "$page"
lint "$build/velkorn-forwards.5"
# Each page carries the project's version, names the others and has its files.
# The upstream part of the top version of debian/changelog.
version=$(sed -n '1s/^velkorn (\([^)]*\)).*/\1/p' "$doc/../debian/changelog")
version=${version#*:}
version=${version%-*}
[ -n "$version" ] || fail "no version on the first line of debian/changelog"
for built in velkorn.8 velkorn-save.8 velkorn-restore.8 velkornd.8 velkorn-forwards.5; do
    grep -q "^\.TH .* \"velkorn $version\"" "$build/$built" || fail "$built does not carry version $version"
    text=$(render "$build/$built")
    section FILES "$text" | grep -q /etc/velkorn/forwards || fail "$built: FILES lacks /etc/velkorn/forwards"
    for other in velkorn.8 velkorn-save.8 velkorn-restore.8 velkornd.8 velkorn-forwards.5; do
        [ "$other" = "$built" ] && continue
        name=${other%.*} number=${other##*.}
        section "SEE ALSO" "$text" | grep -qF "$name($number)" || fail "$built: SEE ALSO lacks $name($number)"
    done
done
rendered=$(render "$page")

# The usage forms: the tool's synopsis lines without "Usage:" and without the description.
usage=$(exec -a velkorn "$tool" -h | sed -n '3,6p' | sed 's/^Usage://; s/^ *//; s/  .*$//')
synopsis=$(section SYNOPSIS "$rendered")
[ "$usage" = "$synopsis" ] || fail "SYNOPSIS differs from the usage text:
--- usage
$usage
--- SYNOPSIS
$synopsis"

# The exit statuses: those the page lists, and those the tool returns.
listed=$(listed_statuses "$rendered")
observed=""
run() {
    LD_PRELOAD=$preload DRAVELUNE_STATE=$state DRAVELUNE_ABSENT=1 "$tool" "$@" >/dev/null 2>&1
    observed+="$? "
}
run -h
run -L
run -A -A
run -C
observed=$(sorted <<<"$observed")
[ "$listed" = "0 1 2 255 " ] || fail "EXIT STATUS lists '$listed', not 0 1 2 255"
[ "$listed" = "$observed" ] || fail "EXIT STATUS lists '$listed', the tool returns '$observed'"

# Every message that the tool's sources write is in DIAGNOSTICS.
diagnostics=$(section DIAGNOSTICS "$rendered" | tr '\n' ' ' | tr -s ' ')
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

# velkorn-save and velkorn-restore: each page lists exactly the statuses its program returns in
# these runs (RUN: the arguments and redirections of one run).
printf 'tcp 1.2.3.4/80\n' >"$state/bad"
check_statuses() {
    local program=$1
    shift
    lint "$build/$program.8"
    local listed observed="" run
    listed=$(listed_statuses "$(render "$build/$program.8")")
    for run in "$@"; do
        # The emulated table, asked for by name: nothing here reaches this machine's netfilter.
        eval "DRAVELUNE_STATE='$state/table' '$build/$program' --emulated $run" </dev/null >/dev/null 2>&1
        observed+="$? "
    done
    observed=$(sorted <<<"$observed")
    [ "$listed" = "$observed" ] || fail "$program: EXIT STATUS lists '$listed', the program returns '$observed'"
}
check_statuses velkorn-save "" "--bogus" "> /dev/full"
check_statuses velkorn-restore "" "'$state/bad'" "a b"

# velkornd: the statuses of runs that end before it listens, each in a network namespace of its own
# so that no keeper ever starts in this one.
lint "$build/velkornd.8"
if unshare -rn true 2>/dev/null; then
    listed=$(listed_statuses "$(render "$build/velkornd.8")")
    observed=""
    for run in "--help" "--forwards '$state/bad'" "--bogus"; do
        eval "unshare -rn '$build/velkornd' $run" </dev/null >/dev/null 2>&1
        observed+="$? "
    done
    observed=$(sorted <<<"$observed")
    [ "$listed" = "$observed" ] || fail "velkornd: EXIT STATUS lists '$listed', the program returns '$observed'"
fi
exit $status
