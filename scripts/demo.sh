#!/bin/sh
# Rebuilds a sample stock.dbf in a scratch folder with the given restock
# executable, shows the transcript and checks the result.
set -eu
if [ $# -ne 1 ]; then
    echo "usage: $0 PATH-TO-RESTOCK" >&2
    echo "  rebuilds a sample stock.dbf in a scratch folder with that executable and checks it" >&2
    exit 2
fi
restock=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/restock-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

head -c 98304 /dev/urandom > stocka.dbf
head -c 65536 /dev/urandom > stockb.dbf
head -c 1234 /dev/urandom > stockc.dbf
cat stocka.dbf stockb.dbf stockc.dbf > expected.dbf

echo "sample pieces: $(wc -c < stocka.dbf) + $(wc -c < stockb.dbf) + $(wc -c < stockc.dbf) bytes"
echo "--- restock says:"
status=0
"$restock" || status=$?
echo "--- exit status $status"

[ "$status" -eq 0 ] || { echo "demo FAILED: restock exited with $status"; exit 1; }
cmp stock.dbf expected.dbf || { echo "demo FAILED: stock.dbf differs from the pieces joined"; exit 1; }
for piece in stocka.dbf stockb.dbf stockc.dbf; do
    [ ! -e "$piece" ] || { echo "demo FAILED: $piece was not deleted"; exit 1; }
done
echo "demo OK: stock.dbf ($(wc -c < stock.dbf) bytes) is the three pieces joined, and the pieces are gone"
