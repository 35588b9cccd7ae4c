#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Fails when an ELF file of the build tree has an empty entry in its run path, which the loader takes as the current directory.
# Usage: check_runpath.sh BUILD_DIR
set -u
build=$1
status=0
checked=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    while read -r path; do
        checked=$((checked + 1))
        if [[ ":$path:" == *::* ]]; then
            echo "$file: an empty entry in the run path [$path]" >&2
            status=1
        fi
    done < <(readelf -d -W "$file" 2>/dev/null | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p')
done < <(find "$build" -type f -perm -u+x -print0)
# The build tree's velkorn-save and velkorn-restore have run paths: none found is a broken check.
if [ "$checked" -eq 0 ]; then
    echo "no run path found under $build" >&2
    status=1
fi
exit $status
