#!/usr/bin/env bash
# Two programs, one receiver: while one update holds the receiver's lock
# (the first program stopped in the middle of its write), a second program
# touches nothing, names the first by its process and fails; the
# first then goes on to its success. The simulated receivers of both meet
# through one lock folder.
#
#   second-updater-test.sh <vantrel-update>
set -uo pipefail

program="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-second.XXXXXX")"
first=""
trap '[[ -n "$first" ]] && kill -CONT "$first" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

{
  printf '\xd7\x00\x00\x00\x00\x00\x00\x00\x00\xc0\x00\x00\x0a\x60\x00\x00'
  head -c 12 /dev/zero
  head -c 49152 /dev/urandom
} >"$work/big.dat"
cd "$work" || exit 1
mkdir locks
export VANTREL_LOCK_DIR="$work/locks" LANG=C.UTF-8
unset LANGUAGE LC_ALL LC_MESSAGES

"$program" --sim -y --trace update big.dat >first-out.txt 2>first-err.txt &
first=$!
first_pid=$first
# Stopped at its first block: the lock stays held, whatever the machine's pace.
for _ in $(seq 1 1000); do
  grep -q '^progress' first-err.txt && break
  sleep 0.01
done
kill -STOP "$first"
grep -q '^progress' first-err.txt || fail "the first update did not begin its write"

"$program" --sim -y --trace update big.dat >second-out.txt 2>second-err.txt
second_status=$?
kill -CONT "$first"
wait "$first"
first_status=$?
first=""

[[ "$second_status" == 1 ]] || fail "second: exit status $second_status, not 1"
# Named as the kernel tells it: process, program, user, and the lock file.
grep -qx "vantrel-update: another update of this receiver is running: process $first_pid (vantrel-update) of user $(id -un) holds $work/locks/vantrel-update-sim.lock" second-err.txt ||
  fail "second: $(tail -2 second-err.txt)"
# It asked the receiver nothing: no report of its own reached the bus.
grep -q 'Switching the receiver' second-err.txt && fail "second: it switched the receiver"
[[ "$first_status" == 0 ]] || fail "first: exit status $first_status: $(tail -3 first-err.txt)"
grep -q -- '-ResetGamepad' first-err.txt || fail "first: the write did not finish"

if (( failures > 0 )); then exit 1; fi
echo "second updater: refused and named the first, which succeeded"
