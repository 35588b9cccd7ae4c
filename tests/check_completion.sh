#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Drives the installed bash completions of velkorn, its launcher, velkorn-save and velkorn-restore in a
# real bash with bash-completion.
# Usage: check_completion.sh CMAKE BUILD_DIR
set -u
export LC_ALL=C
# Without bash-completion the test is skipped (77), except in CI, which installs it.
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
    echo "check_completion: bash-completion is not installed" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1" --install "$2" --prefix "$work/prefix" >/dev/null || exit 1
# Completions are found as bash-completion finds them, by the command's name, here only in that install.
export XDG_DATA_DIRS=$work/prefix/share BASH_COMPLETION_USER_DIR=$work/none
source /usr/share/bash-completion/bash_completion || exit 1
status=0

# Stand-ins for the tool and the launcher on PATH, each listing a table of its own.
bin=$work/bin
mkdir "$bin"
fake() {
    printf '#!/bin/sh\n[ "$1" = -L ] || exit 2\ncat <<EOF\n%s\nEOF\n' "$2" >"$bin/$1"
    chmod +x "$bin/$1"
}
header="proto local                 remote
"
fake velkorn "$header
tcp   1.2.3.4/80            5.6.7.8/800

udp   1.2.3.4/53            5.6.7.8/5353

tcp   10.0.0.1/8080         5.6.7.8/80

udp   0.0.0.0/69            5.6.7.9/69
"
fake velkorn-emulated "$header
tcp   192.168.1.1/80        10.0.0.2/800
"
fake velkorn-empty "$header"
PATH=$bin:$PATH
program=velkorn

# Candidates for a command line of $program whose last word is being completed,
# from the function that bash would call for it, loaded on first use.
candidates() {
    local function
    complete -p "$program" >/dev/null 2>&1 || __load_completion "$program"
    function=$(complete -p "$program" 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    [ -n "$function" ] || {
        echo "(no completion for $program)"
        return
    }
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

expect() {
    local want=$1
    shift
    local got
    got=$(candidates "$@")
    if [ "$got" != "$want" ]; then
        echo "check_completion: $program $* -> '$got', expected '$want'" >&2
        status=1
    fi
}

expect "-A -C -D -L -R -h -t -u " ""
expect "-A -C -D -L -R -h -t -u " "-"
expect "-R -t -u " "-A" ""
expect "-t -u " "-D" ""
expect "" "-C" ""
expect "" "-L" ""
expect "-R " "-A" "-t" "1.2.3.4/80" ""
expect "" "-A" "-t" "1.2.3.4/80" "-R" "5.6.7.8/90" ""
expect "" "-D" "-u" "1.2.3.4/80" ""
expect "-A -D -R -h " "-t" "1.2.3.4/80" ""
expect "-A -h -t -u " "-R" "5.6.7.8/90" ""
expect "(local address/port, port 1-60999) l.l.l.l/lport " "-A" "-t" ""
expect "(remote address/port, port 1-60999) a.a.a.a/rport " "-A" "-t" "1.2.3.4/80" "-R" ""
expect "" "-A" "-t" "1.2"
expect "-t " "-D" "-t"

# A delete offers the local endpoints of the table's entries of its protocol.
expect "1.2.3.4/80 10.0.0.1/8080 " "-D" "-t" ""
expect "0.0.0.0/69 1.2.3.4/53 " "-D" "-u" ""
expect "10.0.0.1/8080 " "-D" "-t" "10"
expect "" "-D" "-t" "9"
expect "(local address/port, port 1-60999) l.l.l.l/lport " "-A" "-u" ""
program=velkorn-empty
__load_completion velkorn
complete -F _velkorn velkorn-empty
expect "(local address/port, port 1-60999) l.l.l.l/lport " "-D" "-t" ""

# The launcher completes alike, from its own table, loaded by its own name.
complete -r velkorn velkorn-emulated velkorn-empty
unset -f _velkorn
program=velkorn-emulated
expect "-A -C -D -L -R -h -t -u " "-"
expect "-t -u " "-D" ""
expect "192.168.1.1/80 " "-D" "-t" ""
expect "" "-D" "-u" "1"

# velkorn-save and velkorn-restore take options, then one file; "--" ends the options.
mkdir -p "$work/files/saved"
touch "$work/files/forwards" "$work/files/forwards.old" "$work/files/-odd"
cd "$work/files" || exit 1
for program in velkorn-save velkorn-restore; do
    expect "-- --emulated --help --version -h " "-"
    expect "--emulated " "--e"
    expect "" "-h" ""
    expect "" "--version" ""
    expect "forwards forwards.old " "fo"
    expect "forwards forwards.old " "--emulated" "fo"
    expect "saved " "sa"
    expect "-odd " "--" "-o"
    expect "" "forwards" ""
    expect "" "--" "-odd" ""
done
exit $status
