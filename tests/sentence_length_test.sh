#!/usr/bin/env bash
# Tests the sentence-length check on the fixtures of tests/sentence_length/:
# each fits.* holds sentences of exactly 40 words (in prose, list items,
# table cells, a manual's macros, a header's contract) and must pass; each
# long.* holds one of 41 words and must fail, naming that one alone.
#   tests/sentence_length_test.sh TESTS_DIR
set -uo pipefail

tests=$(cd "${1:?usage: sentence_length_test.sh TESTS_DIR}" && pwd)
cd "$tests/sentence_length" || exit 1
failed=0

out=$("$tests/sentence_length.sh" fits.md fits.1 fits.h 2>&1)
status=$?
if [ $status -ne 0 ]; then
    echo "the 40-word fixtures failed (status $status):"
    sed 's/^/  /' <<<"$out"
    failed=1
fi

out=$("$tests/sentence_length.sh" long.md long.1 long.h 2>&1)
status=$?
expected='long.md:3: 41 words:
long.1:6: 41 words:
long.h:3: 41 words:'
found=$(grep -o '^long\.[a-z0-9]*:[0-9]*: [0-9]* words:' <<<"$out")
if [ $status -ne 1 ] || [ "$found" != "$expected" ]; then
    echo "the 41-word fixtures gave status $status (want 1), and named:"
    sed 's/^/  /' <<<"$out"
    echo "rather than:"
    sed 's/^/  /' <<<"$expected"
    failed=1
fi

[ $failed -eq 0 ] && echo "sentence length check: 40 words pass, 41 fail, in Markdown, a manual and a header"
exit $failed
