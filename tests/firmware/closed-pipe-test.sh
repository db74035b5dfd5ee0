#!/usr/bin/env bash
# A reader that goes away (`head`) never ends a write: the program ignores
# the closed pipe, finishes the update (its trace shows the restart sent
# after the last block) and says by its status (4) that its output was
# lost. Against the simulated receiver, through the program itself.
#
#   closed-pipe-test.sh <vantrel-update> <make_dat> [<json-lines dir>]
#
# The JSON lines the reader got are kept in the folder, when given, for the
# schema test to validate.
set -uo pipefail

program="$1"
make_dat="$2"
json_lines="${3:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-pipe.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A firmware file for the simulated receiver (product 0x600A, zone at 0x4000)
# of about 700 blocks.
"$make_dat" "$work/big.dat" 0xD7 0x600A 0x4000 0x8000 || exit 1
cd "$work" || exit 1
export LANG=C.UTF-8
unset LANGUAGE LC_ALL LC_MESSAGES

# JSON lines to a reader that takes three and leaves.
"$program" --sim -y --json --trace update big.dat 2>json-err.txt | head -3 >json-head.txt
status=("${PIPESTATUS[@]}")
[[ "${status[0]}" == 4 ]] || fail "json: exit status ${status[0]}, not 4: $(tail -3 json-err.txt)"
[[ "$(wc -l <json-head.txt)" == 3 ]] || fail "json: the reader did not get its three lines"
grep -q -- '-ResetGamepad' json-err.txt || fail "json: the write did not finish"
if [[ -n "$json_lines" ]]; then
  mkdir -p "$json_lines" && cp json-head.txt "$json_lines/closed-pipe.jsonl"
fi

# Plain results to a reader that takes one line; the terminal's lines on
# standard error are still written.
"$program" --sim -y update big.dat 2>plain-err.txt | head -1 >plain-head.txt
status=("${PIPESTATUS[@]}")
[[ "${status[0]}" == 4 ]] || fail "plain: exit status ${status[0]}, not 4: $(tail -3 plain-err.txt)"
grep -q '^progress 100%$' plain-err.txt || fail "plain: the write did not finish"

if (( failures > 0 )); then exit 1; fi
echo "closed pipe: every write finished, the lost output told by status 4"
