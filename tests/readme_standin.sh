#!/usr/bin/env bash
# Runs the README's stand-in recipe as typed, taken from README.md itself,
# three times in a row in a copy of the source tree (the recipe builds
# under $PWD/build/tools), and fails unless each run prints 42 and leaves
# no request FIFO behind.
#   tests/readme_standin.sh SOURCE_DIR
set -euo pipefail

src=$(cd "${1:?usage: readme_standin.sh SOURCE_DIR}" && pwd)

# The first block under the heading, fences excluded.
block=$(awk '
    /^## / { inside = ($0 == "## The stand-in launcher") }
    inside && /^```/ { if (open) exit; open = 1; next }
    inside && open { print }
' "$src/README.md")
[[ $block == *"lanceur_demo &"* && $block == *"ihm 42"* ]] ||
    { echo "no stand-in recipe found in $src/README.md:"; echo "$block"; exit 1; }

copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -

failed=0
for round in 1 2 3; do
    status=0
    out=$(cd "$copy" && timeout -k 5 200 bash -c "$block" 2>&1) || status=$?
    if ! grep -qx 42 <<<"$out"; then
        echo "round $round: no line 42 (status $status); the recipe printed:"
        sed 's/^/  /' <<<"$out"
        failed=1
    elif [ -e "$copy/build/tools/run/ihm_lanceur.fifo" ]; then
        echo "round $round: the request FIFO is left behind"
        failed=1
    else
        echo "round $round: 42"
    fi
done
exit $failed
