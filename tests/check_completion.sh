#!/usr/bin/env bash
# Drives the bash completion of velkorn in a real bash with bash-completion and checks its candidates.
# Usage: check_completion.sh COMPLETION_FILE
set -u
export LC_ALL=C
# Without bash-completion the test is skipped (77), except in CI, which installs it.
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
    echo "check_completion: bash-completion is not installed" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
source /usr/share/bash-completion/bash_completion || exit 1
source "$1" || exit 1
status=0

# Candidates for a command line whose last word is being completed.
candidates() {
    COMP_WORDS=(velkorn "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _velkorn velkorn "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

expect() {
    local want=$1
    shift
    local got
    got=$(candidates "$@")
    if [ "$got" != "$want" ]; then
        echo "check_completion: velkorn $* -> '$got', expected '$want'" >&2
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
exit $status
