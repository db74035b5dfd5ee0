#!/usr/bin/env bash
# Which stream is the terminal, through the program itself: the question and
# the bar go to standard error and redraw in place only when it is a
# terminal; standard output carries the results alone, terminal or not.
# `script` gives the program a terminal.
#
#   terminal-test.sh <vantrel-update> <make_dat>
set -uo pipefail

program="$1"
make_dat="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-tty.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A firmware file for the simulated receiver (product 0x600A, zone at 0x4000).
"$make_dat" "$work/fw.dat" 0xD7 0x600A 0x4000 0x2000 || exit 1

results="Firmware file fw.dat: version 2.15, for product 0x600A
Receiver in application mode: product 0x600A, firmware 2.10
Receiver back in application mode: product 0x600A, firmware 2.15
Firmware upgraded!"

cd "$work" || exit 1
run_on_terminal() {  # command line for sh; the terminal's text goes to $1
  local typescript="$1"
  shift
  env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 \
    script -qec "$*" "$typescript" </dev/null >/dev/null
}

# Standard output redirected, standard error the terminal: the bar in place.
run_on_terminal tty-err.txt "'$program' --sim -y update fw.dat >out.txt" ||
  fail "stderr on a terminal: exit status $?"
[[ "$(cat out.txt)" == "$results" ]] || fail "stderr on a terminal: standard output: $(cat -v out.txt)"
grep -q 'Update? \[y/N\] yes (--yes)' tty-err.txt || fail "no question on the terminal: $(cat -v tty-err.txt)"
grep -qF "$(printf '\r  [########################################] 100%%')" tty-err.txt ||
  fail "no bar in place ending at 100 on the terminal: $(cat -v tty-err.txt)"

# Standard error redirected: plain progress lines there, nothing redrawn;
# the terminal on standard output shows the results alone.
run_on_terminal tty-out.txt "'$program' --sim -y update fw.dat 2>err.txt" ||
  fail "stdout on a terminal: exit status $?"
grep -q '^progress 100%$' err.txt || fail "no plain progress on standard error: $(cat -v err.txt)"
grep -q $'\r' err.txt && fail "bar redrawn into a file: $(cat -v err.txt | head -5)"
[[ "$(tr -d '\r' <tty-out.txt | grep -v '^Script ')" == "$results" ]] ||
  fail "stdout on a terminal: $(cat -v tty-out.txt)"

# Standard error sent to a file, the answer typed on the terminal: the
# question is asked on the terminal, where the person is, not in the file;
# the file keeps what is not for the terminal.
printf 'y\n' | env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 \
  script -qec "'$program' --sim update fw.dat 2>err-ask.txt >out-ask.txt" tty-ask.txt >/dev/null ||
  fail "question on the terminal: exit status $?: $(cat -v err-ask.txt)"
grep -q 'Update? \[y/N\]' tty-ask.txt || fail "no question on the terminal: $(cat -v tty-ask.txt)"
grep -q 'Update?' err-ask.txt && fail "the question went into the file: $(cat -v err-ask.txt)"
[[ "$(cat out-ask.txt)" == "$results" ]] || fail "question on the terminal: standard output: $(cat -v out-ask.txt)"

if (( failures > 0 )); then exit 1; fi
echo "terminal: questions and progress on standard error, results alone on standard output"
