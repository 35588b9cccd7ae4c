#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks that the programs and the manual pages of a build carry the package's upstream version, the
# one of debian/changelog's top entry: a release changes the changelog alone.
# Usage: check_version.sh CHANGELOG BUILD_DIR
set -u
changelog=$1 build=$2
status=0
fail() {
    echo "check_version: $1" >&2
    status=1
}
version=$(sed -n '1s/^velkorn (\([^)]*\)).*/\1/p' "$changelog")
version=${version#*:}
version=${version%-*}
[ -n "$version" ] || { echo "check_version: no version on the first line of $changelog" >&2; exit 1; }
for tool in velkorn-save velkorn-restore; do
    said=$("$build/$tool" --version)
    [ "$said" = "$tool $version" ] || fail "$tool --version says '$said', debian/changelog $version"
done
for page in velkorn.8 velkorn-save.8 velkorn-restore.8 velkorn-forwards.5; do
    grep -q "^\.TH .* \"velkorn $version\" " "$build/$page" || fail "$page is not of velkorn $version: $(grep '^\.TH' "$build/$page")"
done
exit $status
