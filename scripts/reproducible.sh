#!/bin/sh
# Builds the packages of the current commit twice, from sources in two
# different folders, into two fresh build folders a moment apart, and checks
# that every package is the same byte for byte. With "windows" as argument
# it checks the Windows zip (needs MinGW-w64), otherwise the .deb and .tar.gz.
# SOURCE_DATE_EPOCH is left unset, as in a plain build: the dates then come
# from docs/changelog.
set -eu
cd "$(dirname "$0")/.."
kind=${1:-linux}
unset SOURCE_DATE_EPOCH
work=$(mktemp -d "${TMPDIR:-/tmp}/restock-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The second build works on an exported tree, as from a release tarball: no
# .git, and no path of the first can be the same.
mkdir "$work/source"
git archive HEAD | tar -x -C "$work/source"

build() { # source folder, build folder
    if [ "$kind" = windows ]; then
        set -- "$1" "$2" -DCMAKE_TOOLCHAIN_FILE="$1/cmake/mingw-w64-x86_64.cmake"
    else
        set -- "$1" "$2"
    fi
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release ${3:+"$3"} >/dev/null
    cmake --build "$2" -j 4 >/dev/null
    (cd "$2" && cpack >/dev/null)
}
build "$PWD" "$work/first"
sleep 2
build "$work/source" "$work/second/elsewhere"

status=0
for package in "$work"/first/*.deb "$work"/first/*.tar.gz "$work"/first/*.zip; do
    [ -e "$package" ] || continue
    name=$(basename "$package")
    if cmp -s "$package" "$work/second/elsewhere/$name"; then
        echo "reproducible: $name ($(sha256sum < "$package" | cut -c1-16))"
    else
        echo "NOT reproducible: $name"
        status=1
    fi
done
exit $status
