#!/usr/bin/env bash
# Plays every command-line recording of tests/data/recordings/ back through
# the program itself, and checks that it ends as recorded; then that one
# altered by a byte fails with where it differs (exit status 5), that a cut
# one is refused with its line (replay-info reads it up to there), that one
# past the size bound is refused, and that replay-info reads each.
#
#   replay-recordings.sh VANTREL_UPDATE RECORDINGS_DIR
set -uo pipefail
bin=$1
dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The options the recordings were made with (tests/replay/replay_fixture.h).
replay() {
  "$bin" --replay "$1" --replay-speed fast --yes --allow-reinstall --wait 2 \
    update "$dir/receiver.dat" >"$scratch/out" 2>"$scratch/err"
}

shopt -s nullglob
recordings=("$dir"/cli-*.jsonl)
[ ${#recordings[@]} -gt 0 ] || fail "no recordings in $dir"
for rec in "${recordings[@]}"; do
  name=${rec##*/}
  want=$(sed -n 's/.*"type":"footer".*"exit_status":\([0-9]*\).*/\1/p' "$rec")
  replay "$rec"
  code=$?
  [ "$code" = "$want" ] || fail "$name: exit status $code, recorded $want: $(cat "$scratch/err")"
  grep -q "vantrel-update: the replay ended as recorded (" "$scratch/err" ||
    fail "$name: no verdict: $(cat "$scratch/err")"
  "$bin" replay-info "$rec" >"$scratch/info" 2>&1 || fail "$name: replay-info failed: $(cat "$scratch/info")"
  grep -q "^Outcome:   .*(exit status $want)" "$scratch/info" ||
    fail "$name: replay-info: $(cat "$scratch/info")"
done

# The 5th block of the typical update, one hex digit changed.
awk '/"type":"write"/ && /"report":"0005030000/ && ++blocks == 5 {
       i = index($0, "\"report\":\"") + 30; c = substr($0, i, 1)
       $0 = substr($0, 1, i - 1) (c == "0" ? "1" : "0") substr($0, i + 1) }
     { print }' "$dir/cli-application.jsonl" >"$scratch/altered.jsonl"
replay "$scratch/altered.jsonl"
code=$?
[ "$code" = 5 ] || fail "altered: exit status $code, expected 5"
for part in "differs from the recording at event " "step writing block 5" "  expected: 00 05 03 00" \
            "  sent:     00 05 03 00"; do
  grep -qF -- "$part" "$scratch/err" || fail "altered: no \"$part\" in: $(cat "$scratch/err")"
done

# Cut in the middle of a line: refused before anything is replayed.
head -c 3000 "$dir/cli-application.jsonl" >"$scratch/cut.jsonl"
replay "$scratch/cut.jsonl"
code=$?
[ "$code" = 1 ] || fail "cut: exit status $code, expected 1"
grep -q "the recording cannot be replayed: line [0-9]*: the line is cut off" "$scratch/err" ||
  fail "cut: $(cat "$scratch/err")"

# But replay-info, which a user runs on what a crash left, reads it as far
# as its last whole line and says so.
"$bin" replay-info "$scratch/cut.jsonl" >"$scratch/info" 2>&1 ||
  fail "cut: replay-info failed: $(cat "$scratch/info")"
whole=$(head -c 3000 "$dir/cli-application.jsonl" | grep -c '')
grep -q "^Cut:       the file ends inside line $whole .*read up to line $((whole - 1))," \
  "$scratch/info" || fail "cut: replay-info: $(cat "$scratch/info")"
grep -q "^Outcome:   none recorded" "$scratch/info" || fail "cut: replay-info: $(cat "$scratch/info")"

# Past the bound of 64 MiB (a sparse file: nothing is written): refused by
# both, before it is read.
truncate -s $((64 * 1024 * 1024 + 1)) "$scratch/huge.jsonl"
replay "$scratch/huge.jsonl"
code=$?
[ "$code" = 1 ] || fail "huge: exit status $code, expected 1"
grep -q "cannot read the recording given to --replay (it is larger than 64 MiB" "$scratch/err" ||
  fail "huge: $(cat "$scratch/err")"
"$bin" replay-info "$scratch/huge.jsonl" >"$scratch/info" 2>&1 && fail "huge: replay-info read it"
grep -q "it is larger than 64 MiB" "$scratch/info" || fail "huge: replay-info: $(cat "$scratch/info")"

[ "$failed" = 0 ] && echo "every recording replays as recorded; an altered, a cut and a huge one do not"
exit "$failed"
