#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Drives the bash completion of velkorn-save and velkorn-restore in a real bash and checks its candidates.
# Usage: check_save_completion.sh SAVE_COMPLETION RESTORE_COMPLETION
set -u
export LC_ALL=C
# Without bash-completion the test is skipped (77), except in CI, which installs it.
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
    echo "check_save_completion: bash-completion is not installed" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
source /usr/share/bash-completion/bash_completion || exit 1
source "$1" || exit 1
source "$2" || exit 1
status=0

# Candidates of PROGRAM's completion function for a command line whose last word is being completed.
candidates() {
    local function=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

expect() {
    local want=$1
    shift
    local got
    got=$(candidates "$@")
    if [ "$got" != "$want" ]; then
        echo "check_save_completion: ${*:2} -> '$got', expected '$want'" >&2
        status=1
    fi
}

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
mkdir "$files/saved"
touch "$files/forwards" "$files/forwards.old" "$files/-odd"
cd "$files" || exit 1

expect "-h " _velkorn_save velkorn-save ""
expect "" _velkorn_save velkorn-save "-h" ""
expect "-- -h " _velkorn_restore velkorn-restore "-"
expect "forwards forwards.old " _velkorn_restore velkorn-restore "fo"
expect "saved " _velkorn_restore velkorn-restore "sa"
expect "-odd " _velkorn_restore velkorn-restore "--" "-o"
expect "" _velkorn_restore velkorn-restore "forwards" ""
exit $status
