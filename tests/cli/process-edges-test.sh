#!/usr/bin/env bash
# The program at its edges with the world, as a real process against the
# simulated receiver:
#   * every signal whose default would end it, sent during the write, stops
#     it after the block under way: its status is 128 + the signal, and its
#     last words say the receiver waits in its boot loader;
#   * started with standard streams closed, nothing it opens takes their
#     numbers: the trace and the messages never land in the recording or
#     the lock file.
#
#   process-edges-test.sh <vantrel-update> <make_dat> [<json-lines dir>]
set -uo pipefail

program="$1"
make_dat="$2"
json_lines="${3:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-edges.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# About 700 blocks for the simulated receiver (product 0x600A, zone 0x4000).
"$make_dat" "$work/big.dat" 0xD7 0x600A 0x4000 0x8000 || exit 1
cd "$work" || exit 1
export LANG=C.UTF-8
unset LANGUAGE LC_ALL LC_MESSAGES
# The simulated receiver's lock as a file of this folder, as a real one's.
export VANTREL_LOCK_DIR="$work/locks"
mkdir -p "$VANTREL_LOCK_DIR"

# Signals: each sent once the JSON lines say the write is a fifth done.
for sig in QUIT USR1 USR2 ALRM VTALRM PROF XCPU XFSZ PWR IO RTMIN RTMAX TERM HUP; do
  number=$(kill -l "$sig")
  mkfifo "lines-$sig"
  "$program" --sim -y --json update big.dat >"lines-$sig" 2>"err-$sig" &
  pid=$!
  sent=0
  : >"got-$sig"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"got-$sig"
    if (( !sent )) && [[ $line =~ \"stage\":\"writing\",\"percent\":([0-9]+) ]] &&
       (( BASH_REMATCH[1] >= 20 )); then
      kill -s "$sig" "$pid"
      sent=1
    fi
  done <"lines-$sig"
  wait "$pid"
  status=$?
  (( sent )) || fail "$sig: the write never reached a fifth"
  [[ $status == $((128 + number)) ]] ||
    fail "$sig: exit status $status, not $((128 + number)): $(tail -2 "err-$sig")"
  grep -q '"event":"result".*"code":"stopped".*"left_in_boot_loader":true' "got-$sig" ||
    fail "$sig: no result line saying it stopped with the receiver in its boot loader"
  grep -q '"stage":"crc_check"' "got-$sig" && fail "$sig: the write went on to its end"
  grep -qE '^vantrel-update: sim: the update was stopped on request \(after block [0-9]+ of [0-9]+\); the receiver stays in its boot loader, run the update again$' "err-$sig" ||
    fail "$sig: last words: $(tail -1 "err-$sig")"
  if [[ -n "$json_lines" ]]; then
    mkdir -p "$json_lines" && cp "got-$sig" "$json_lines/signal-$sig.jsonl"
  fi
done

# Closed standard streams, with the trace on and a recording: the run
# succeeds, the recording is one that replay-info reads, and the lock file
# (created empty) stays so.
"$program" --sim -y --trace --record closed.jsonl update big.dat 0<&- 2>&- >closed-out
status=$?
[[ $status == 0 ]] || fail "standard input and error closed: exit status $status"
"$program" replay-info closed.jsonl >closed-info 2>&1 ||
  fail "standard error closed: the recording is not one: $(head -2 closed-info)"
grep -q 'UpdateDlg\|progress' closed.jsonl && fail "standard error closed: the trace is in the recording"
for lock in "$VANTREL_LOCK_DIR"/*; do
  [[ -s "$lock" ]] && fail "standard error closed: $lock was written: $(head -c 200 "$lock")"
done
grep -q '^Firmware upgraded!$' closed-out || fail "standard error closed: no result on standard output"

"$program" --sim -y --record closed-out.jsonl update big.dat 1>&- 2>closed-err
status=$?
# The results could not be written: the status says so (4), or the run
# succeeded with them sent nowhere.
[[ $status == 0 || $status == 4 ]] || fail "standard output closed: exit status $status"
"$program" replay-info closed-out.jsonl >closed-out-info 2>&1 ||
  fail "standard output closed: the recording is not one: $(head -2 closed-out-info)"
grep -q 'Firmware upgraded' closed-out.jsonl && fail "standard output closed: the results are in the recording"

if (( failures > 0 )); then exit 1; fi
echo "process edges: every signal stopped the write and said so; closed streams took nothing"
