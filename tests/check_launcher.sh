#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the installed launchers: velkorn with the netfilter facility, named velkorn and deaf to the
# facility's test settings, also through a link; where velkorn-emulated keeps its table, in a directory
# of mode 0700 whatever the umask, that it runs the tool named velkorn, and its one-line errors when it
# has no place; and that the build tree holds no launcher that cannot run.
# The caller's own LD_PRELOAD, a sanitizer's runtime given as RUNTIME, is kept before the facility.
# Usage: check_launcher.sh CMAKE BUILD_DIR TRY_TOOL [RUNTIME]
# (TRY_TOOL 0 where the installed tool cannot run under the launcher)
set -u
cmake=$1 build=$2 try_tool=$3 runtime=${4:-}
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
[ "$launcher" = "$work/prefix/libexec/velkorn/velkorn-emulated" ] || fail "velkorn-emulated installed as $launcher"
# The install stays under its prefix, the forwards file included.
[ -f "$work/prefix/etc/velkorn/forwards" ] || fail "the forwards file is not under the prefix"
# A script launcher in the build tree would preload a path that exists only once installed.
made=$(find "$build" -name 'velkorn-emulated' -perm -u+x)
[ -z "$made" ] || fail "the build tree holds runnable launchers: $made"
# The compiled velkorn finds the tool and the facility only where it is installed; elsewhere, the build
# tree included, it says which file it lacks, with status 125, and runs nothing.
sbin_velkorn=$work/prefix/sbin/velkorn
[ "$(head -c 4 "$sbin_velkorn" | od -An -c | tr -d ' ')" = 177ELF ] || fail "the installed velkorn is no compiled program"
mkdir "$work/elsewhere"
cp "$sbin_velkorn" "$work/elsewhere/velkorn"
for copy in "$build/installed-only/velkorn" "$work/elsewhere/velkorn"; do
    env -i PATH=/usr/bin:/bin "$copy" -L >"$work/out" 2>"$work/err"
    code=$?
    err=$(cat "$work/err")
    [ "$code" -eq 125 ] && [ ! -s "$work/out" ] || fail "$copy: status $code, '$(cat "$work/out")'"
    [[ $err == "velkorn: cannot find the netfilter facility ${copy%/velkorn}/"*"libdravelune-nft.so: No such file or directory" ]] ||
        fail "$copy: '$err' does not name the facility it lacks"
done
# With the facility beside it but no tool, it names the tool.
facility=$(find "$work/prefix" -name libdravelune-nft.so)
mkdir -p "$work/no-tool/sbin" "$(dirname "$work/no-tool/${facility#"$work/prefix/"}")"
cp "$sbin_velkorn" "$work/no-tool/sbin/velkorn"
cp "$facility" "$work/no-tool/${facility#"$work/prefix/"}"
env -i PATH=/usr/bin:/bin "$work/no-tool/sbin/velkorn" -L >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 125 ] && [[ $(cat "$work/err") == "velkorn: cannot run $work/no-tool/sbin/"*"/velkorn: No such file or directory" ]] ||
    fail "without the tool: status $code, '$(cat "$work/err")'"

# Runs the launcher with only the variables given and the tool's arguments in args; sets code, out and err.
args=(-L)
launch() {
    env -i PATH=/usr/bin:/bin "$@" "$launcher" "${args[@]}" >"$work/out" 2>"$work/err"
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

# The table's directory is the caller's alone whatever the umask: the facility refuses one that
# others may write, and one that they may read shows them the table.
umask_before=$(umask)
for mask in 022 002; do
    rm -rf "$work/masked"
    mkdir "$work/masked"
    umask "$mask"
    launch HOME="$work/masked/home-is-missing" XDG_STATE_HOME="$work/masked/xdg"
    launch DRAVELUNE_STATE="$work/masked/state"
    umask "$umask_before"
    for dir in "$work/masked/xdg/velkorn-emulated" "$work/masked/state"; do
        mode=$(stat -c %a "$dir" 2>&1)
        [ "$mode" = 700 ] || fail "under umask $mask the launcher made $dir with mode $mode"
    done
done

if [ "$try_tool" = 1 ]; then
    # It runs the tool as velkorn, in the usage text and in errors alike.
    args=(-h)
    launch DRAVELUNE_STATE="$work/named"
    [ "$code" -eq 0 ] && [ "$(head -n 1 "$work/out")" = velkorn ] && grep -q '^Usage: velkorn -A ' "$work/out" ||
        fail "velkorn-emulated -h: status $code, '$out'"
    args=(-C -L)
    launch DRAVELUNE_STATE="$work/named"
    [ "$code" -eq 2 ] && [ "$err" = "velkorn: multiple commands specified" ] ||
        fail "velkorn-emulated -C -L: status $code, '$err'"
    args=(-L)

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

# The installed velkorn, called through a link, in a user and network namespace of its own so that no
# ruleset of this machine changes: it forwards through netfilter, whatever test settings are set.
if [ "$try_tool" = 1 ]; then
    ln -s "$work/prefix/sbin/velkorn" "$work/velkorn-link"
    mkdir "$work/settings"
    run_sbin() {
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DRAVELUNE_STATE="$work/settings/state" \
            DRAVELUNE_JOURNAL="$work/settings/journal" DRAVELUNE_FAIL=add:EIO DRAVELUNE_UNPRIVILEGED=1 \
            unshare -rn bash -c "$1" velkorn "$work/velkorn-link" >"$work/out" 2>"$work/err"
        code=$?
        out=$(cat "$work/out")
        err=$(cat "$work/err")
    }
    run_sbin '"$1" -A -t 1.2.3.4/80 -R 5.6.7.8/800 && "$1" -L && nft list table ip dravelune >/dev/null'
    [ "$code" -eq 0 ] || fail "installed velkorn -A and -L through a link: status $code, '$err'"
    grep -Eq '^tcp +1\.2\.3\.4/80 +5\.6\.7\.8/800( |$)' <<<"$out" ||
        fail "installed velkorn does not list its entry: $out"
    [ -z "$(ls -A "$work/settings")" ] || fail "installed velkorn followed test settings: $(ls -A "$work/settings")"
    # On a kernel with its own table the tool runs bare: its listing is the copy of /proc/net/dravelune,
    # here a file of a mount namespace's own /proc, whose self is still the kernel's, for the launcher
    # to find its own file.
    mkdir "$work/proc"
    out=$(unshare -rmn bash -c 'mount --rbind /proc "$2" && mount -t tmpfs none /proc && mkdir /proc/net &&
        ln -s "$2/self" /proc/self && echo "the kernel table" >/proc/net/dravelune && "$1" -L' \
        velkorn "$work/velkorn-link" "$work/proc" 2>&1)
    [ "$out" = "the kernel table" ] || fail "with /proc/net/dravelune, installed velkorn -L printed: $out"
    # An administrator's own preload, a sanitizer's runtime that refuses to come after another library,
    # is kept for the tool, before the facility: the runtime reports at the tool's exit.
    if [ -f "$runtime" ]; then
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:atexit=1:print_stats=1 \
            unshare -rn "$work/velkorn-link" -A -t 1.2.3.4/80 -R 5.6.7.8/800 >"$work/out" 2>"$work/err"
        code=$?
        [ "$code" -eq 0 ] && grep -q '^AddressSanitizer exit stats:' "$work/err" ||
            fail "installed velkorn under the caller's LD_PRELOAD=$runtime: status $code, '$(cat "$work/err")'"
    fi
    # The tool names itself in its messages as velkorn, not by the path it was started from.
    run_sbin '"$1" -C -L'
    [ "$code" -eq 2 ] && [ "$err" = "velkorn: multiple commands specified" ] ||
        fail "installed velkorn -C -L: status $code, '$err'"
fi
exit $status
