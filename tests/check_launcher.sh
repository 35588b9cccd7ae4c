#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks where the installed velkorn-emulated keeps its table, and its one-line errors when it has no place.
# Usage: check_launcher.sh CMAKE BUILD_DIR TRY_TOOL (0 where the installed tool cannot run under the launcher)
set -u
cmake=$1 build=$2 try_tool=$3
status=0
fail() {
    echo "check_launcher: $1" >&2
    status=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null || exit 1
launcher=$(find "$work/prefix" -name velkorn-emulated -type f)
[ -x "$launcher" ] || exit 1

# Runs the launcher with only the variables given; sets code, out and err.
launch() {
    env -i PATH=/usr/bin:/bin "$@" "$launcher" -L >"$work/out" 2>"$work/err"
    code=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

# A missing place for the table: a non-zero status, no listing, one line naming what to set.
refused() {
    local what=$1 want=$2
    shift 2
    launch "$@"
    [ "$code" -ne 0 ] || fail "$what: status 0"
    [ -z "$out" ] || fail "$what: the tool ran: $out"
    [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$what: not one line on standard error: $err"
    [[ $err == velkorn-emulated:*$want*DRAVELUNE_STATE* ]] ||
        fail "$what: '$err' does not name $want and DRAVELUNE_STATE"
    [[ $err != *mkdir* ]] || fail "$what: a bare mkdir error: $err"
}

refused "HOME unset" "HOME is not set"
[ ! -e /.local/state/velkorn-emulated ] || fail "HOME unset: the launcher used /.local/state/velkorn-emulated"
missing=$work/nonexistent
refused "HOME=$missing" "$missing" HOME="$missing"
[ ! -e "$missing" ] || fail "HOME=$missing: the launcher made $missing"
# /proc refuses new directories even to root.
refused "HOME=/proc" "/proc/.local/state/velkorn-emulated" HOME=/proc
refused "XDG_STATE_HOME=/proc" "/proc/velkorn-emulated" HOME="$work" XDG_STATE_HOME=/proc
refused "DRAVELUNE_STATE=/proc/x" "/proc/x" DRAVELUNE_STATE=/proc/x

if [ "$try_tool" = 1 ]; then
    header="proto local                 remote"
    mkdir "$work/home"
    launch HOME="$work/home"
    [ "$code" -eq 0 ] && [ "$out" = "$header" ] || fail "HOME set: status $code, '$out', '$err'"
    [ -d "$work/home/.local/state/velkorn-emulated" ] || fail "HOME set: no table directory under ~/.local/state"
    launch HOME="$missing" XDG_STATE_HOME="$work/xdg"
    [ "$code" -eq 0 ] && [ -d "$work/xdg/velkorn-emulated" ] ||
        fail "XDG_STATE_HOME set, HOME unusable: status $code, '$err'"
    launch DRAVELUNE_STATE="$work/state"
    [ "$code" -eq 0 ] && [ -d "$work/state" ] || fail "DRAVELUNE_STATE set, HOME unset: status $code, '$err'"
fi
exit $status
