#!/usr/bin/env bash
# Checks that the code the guides quote (README.md, HACKING.md, doc/*.md:
# each ```cpp or ```c block) stands as it is in a file of src/ or lanceur/,
# whichever, blank space aside; fails naming each quote that does not. A
# whole program (one with a main) is no quote: the suite builds and runs
# the guides' launchers instead.
#   tests/guide_quotes.sh SOURCE_DIR
set -euo pipefail

src=$(cd "${1:?usage: guide_quotes.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each file of src/ as one line without blanks.
mapfile -t sources < <(find "$src/src" "$src/lanceur" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) | sort)
n=0
for f in "${sources[@]}"; do
    n=$((n + 1))
    tr -d ' \t\r\n' <"$f" >"$work/src.$n"
done

quotes=0 failed=0
for guide in "$src"/README.md "$src"/HACKING.md "$src"/doc/*.md; do
    [ -f "$guide" ] || continue
    # Each quote into a file of its own, named after its first line's number.
    awk -v out="$work/quote" '
        /^```(cpp|c\+\+|c)$/ { inside = 1; name = out "." NR; printf "" > name; next }
        inside && /^```/ { inside = 0; close(name); next }
        inside { print > name }
    ' "$guide"
    for quote in "$work"/quote.*; do
        [ -e "$quote" ] || continue
        if grep -qE '^int main\(' "$quote"; then
            rm -f "$quote"
            continue
        fi
        quotes=$((quotes + 1))
        line=${quote##*.}
        flat=$(tr -d ' \t\r\n' <"$quote")
        found=0
        for f in "$work"/src.*; do
            if grep -qF -- "$flat" "$f"; then
                found=1
                break
            fi
        done
        if [ $found -eq 0 ]; then
            echo "${guide#"$src"/}:$line: this quote is not in src/ or lanceur/:"
            sed 's/^/  /' "$quote"
            failed=1
        fi
        rm -f "$quote"
    done
done
echo "guide quotes: $quotes checked against ${#sources[@]} files of src/ and lanceur/"
exit $failed
