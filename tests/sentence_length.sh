#!/usr/bin/env bash
# Checks that no sentence in the given guides passes 40 words; fails naming
# each one that does, as FILE:LINE: N words: its first words.
#   tests/sentence_length.sh FILE...
#
# What a sentence is here:
# - Prose only. Fenced code (```) in Markdown, no-fill blocks (.nf/.fi,
#   .EX/.EE) in manual pages, and everything after a header's opening
#   comment are left out.
# - A sentence ends at ".", "!" or "?" that ends a word (closing quotes,
#   brackets, "*" or "_" may follow), and at the end of a block: a blank
#   line, a heading, a list item, a table cell, a manual's section or
#   paragraph macro (.SH, .SS, .PP, .TP, .IP, .RS, .RE, ...), and the tag
#   line after .TP. So each list item and each table cell is a sentence of
#   its own, or more than one.
# - Inline code (`...`) counts as the words it holds, blank-separated, as a
#   reader reads them; a "." inside it ends nothing. Markdown's links count
#   as their text, its "**" marks as nothing.
# - Manual pages: font macros (.B, .BR, ...) count as their text, escapes
#   (\-, \fB, \(aq, ...) as what they print; other macros end a block.
# - A header (.h): its opening comment alone, the contract; "- " starts a
#   list item, as in Markdown.
# - A word is a blank-separated token with a letter or a digit in it.
set -euo pipefail
export LC_ALL=C
[ $# -gt 0 ] || { echo "usage: sentence_length.sh FILE..." >&2; exit 2; }

# Each file into lines "LINE<TAB>text" of prose, and "LINE<TAB>" alone
# where a block ends.
prose() {
    case $1 in
    *.md) awk '
        function brk() { print NR "\t" }
        function out(s) { print NR "\t" s }
        /^[ \t]*```/ { fence = !fence; brk(); next }
        fence { next }
        /^[ \t]*$/ { brk(); next }
        /^#+ / { brk(); sub(/^#+ /, ""); out($0); brk(); next }
        /^[ \t]*\|/ {
            if ($0 ~ /^[ \t]*\|[-:| \t]+\|[ \t]*$/) next
            n = split($0, cell, /\|/)
            for (i = 1; i <= n; i++) { brk(); out(cell[i]) }
            brk(); next
        }
        /^[ \t]*([-*+]|[0-9]+\.)[ \t]/ { brk(); sub(/^[ \t]*([-*+]|[0-9]+\.)[ \t]+/, "") }
        { out($0) }
    ' "$1" ;;
    *.h) awk '
        function brk() { print NR "\t" }
        done { exit }
        {
            line = $0
            if (line ~ /\*\//) { sub(/\*\/.*/, "", line); done = 1 }
            if (NR == 1) { if (line !~ /^\/\*/) exit; sub(/^\/\*[ \t]?/, "", line) }
            else sub(/^[ \t]*\*[ \t]?/, "", line)
            if (line ~ /^[ \t]*$/) { brk(); next }
            if (line ~ /^[ \t]*- /) { brk(); sub(/^[ \t]*- /, "", line) }
            print NR "\t" line
        }
    ' "$1" ;;
    *)  # a manual page, in roff
        awk '
        function brk() { print NR "\t" }
        # What an escape prints, as far as words go.
        function unescape(s) {
            gsub(/\\f(\[[^]]*\]|\(..|.)/, "", s)
            gsub(/\\\(../, "", s)
            gsub(/\\[-e]/, "-", s)
            gsub(/\\[&c]/, "", s)
            gsub(/\\ /, " ", s)
            return s
        }
        # The arguments of a macro line, quotes honoured.
        function args(s, a,   n, q) {
            n = 0
            while (s != "") {
                sub(/^[ \t]+/, "", s)
                if (s == "") break
                if (substr(s, 1, 1) == "\"") {
                    s = substr(s, 2); q = index(s, "\"")
                    if (q == 0) q = length(s) + 1
                    a[++n] = substr(s, 1, q - 1); s = substr(s, q + 1)
                } else {
                    match(s, /^[^ \t]+/)
                    a[++n] = substr(s, 1, RLENGTH); s = substr(s, RLENGTH + 1)
                }
            }
            return n
        }
        {
            line = $0
            gsub(/\\".*/, "", line)            # comments
            if (line ~ /^[.\047]/) {
                name = line; sub(/^[.\047][ \t]*/, "", name)
                rest = name; sub(/^[^ \t]*/, "", rest); sub(/[ \t].*/, "", name)
                if (name == "nf" || name == "EX") { nofill = 1; brk(); next }
                if (name == "fi" || name == "EE") { nofill = 0; brk(); next }
                if (nofill || name == "" || name == "TH") next
                if (name ~ /^(B|I|SM|SB)$/ || name ~ /^(BR|RB|BI|IB|IR|RI)$/) {
                    n = args(rest, a); text = ""
                    for (i = 1; i <= n; i++)
                        text = text (i > 1 && length(name) == 1 ? " " : "") a[i]
                    line = text
                } else {
                    brk()
                    if (name == "SH" || name == "SS" || name == "IP") {
                        n = args(rest, a); text = ""
                        for (i = 1; i <= n && (name != "IP" || i == 1); i++) text = text " " a[i]
                        print NR "\t" unescape(text); brk()
                    }
                    if (name == "TP") tag = 1
                    next
                }
            } else if (nofill) next
            line = unescape(line)
            if (line ~ /^[ \t]*$/) { brk(); next }
            print NR "\t" line
            if (tag) { tag = 0; brk() }
        }
        ' "$1" ;;
    esac
}

failed=0 sentences=0
for f in "$@"; do
    [ -f "$f" ] || { echo "$f: no such file"; failed=1; continue; }
    report=$(prose "$f" | awk -F '\t' -v file="$f" '
        function end_sentence() {
            if (words > 40) {
                printf "%s:%d: %d words: %s ...\n", file, start, words, first
                long++
            }
            if (words > 0) count++
            words = 0; first = ""; code = 0
        }
        $2 == "" { end_sentence(); next }
        {
            text = $2
            while (match(text, /\[[^]]*\]\([^)]*\)/)) {
                link = substr(text, RSTART + 1, RLENGTH - 1); sub(/\]\(.*/, "", link)
                text = substr(text, 1, RSTART - 1) link substr(text, RSTART + RLENGTH)
            }
            gsub(/\*\*/, "", text)
            n = split(text, token, /[ \t]+/)
            for (i = 1; i <= n; i++) {
                t = token[i]
                if (t == "") continue
                if (t ~ /[A-Za-z0-9]/) {
                    if (words == 0) start = $1
                    words++
                    if (words <= 12) first = first (words > 1 ? " " : "") t
                }
                # Inline code: an odd number of backticks opens or closes it.
                ticks = gsub(/`/, "`", t)
                if (ticks % 2 == 1) code = !code
                if (!code && t ~ /[.!?][]"\047)*_]*$/) end_sentence()
            }
        }
        END { end_sentence(); printf "#%d %d\n", count, long }
    ')
    sentences=$((sentences + $(sed -n 's/^#\([0-9]*\) .*/\1/p' <<<"$report")))
    if grep -qv '^#' <<<"$report"; then
        grep -v '^#' <<<"$report"
        failed=1
    fi
done
if [ $failed -eq 0 ]; then
    echo "sentence length: $sentences sentences in $# files, none over 40 words"
else
    echo "sentence length: $sentences sentences in $# files, those above over 40 words"
fi
exit $failed
