#!/usr/bin/env bash
# The board of `update --all` on a real terminal (tmux): one row per
# receiver, cut to the terminal's width, never a row left behind by a
# redraw, at 80 and 40 columns and with the terminal narrowed while the
# update runs; and the single receiver's bar on one line at 40 columns.
# Reads tmux's whole screen and scrollback once the run has ended (tmux
# wait-for: no polling).
#
#   board-test.sh <vantrel-update> <make_dat>
set -uo pipefail

program="$1"
make_dat="$2"
command -v tmux >/dev/null || { echo "tmux is not installed: skipped"; exit 77; }
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-board.XXXXXX")"
socket="vu-board-$$"
trap 'tmux -L "$socket" kill-server 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A firmware file for the simulated receiver, large enough for many redraws.
"$make_dat" "$work/fw.dat" 0xD7 0x600A 0x4000 0x2000 || exit 1

# Standard error is the terminal, for the board; the results on standard
# output go to a file. Each run waits for its go, so that the pane's output
# is followed from its first byte; a resize comes once the board's first
# progress is in it (tmux wait-for on both sides: no polling).
for spec in "w80 80 - --all" "w40 40 - --all" "resized 80 40 --all" "single40 40 - -"; do
  read -r name columns narrowed all <<<"$spec"
  [[ "$narrowed" == - ]] && narrowed=""
  [[ "$all" == - ]] && all=""
  channel="done-$name-$$"
  go="go-$name-$$"
  drawn="drawn-$name-$$"
  tmux -L "$socket" -f /dev/null new-session -d -s "$name" -x "$columns" -y 40 \
    "tmux -L '$socket' wait-for '$go'; cd '$work' && \
     env LANG=C.UTF-8 '$program' --sim $all --yes update fw.dat >'$name.out'; \
     echo \$? >'$name.status'; tmux -L '$socket' wait-for -S '$drawn'; \
     tmux -L '$socket' wait-for -S '$channel'; sleep 600" ||
    { fail "$name: tmux did not start"; continue; }
  if [[ -n "$narrowed" ]]; then
    # The first board line with a percentage (the rows end in newlines)
    # signals; so does the run's end, should it come first.
    tmux -L "$socket" pipe-pane -t "$name" \
      "grep -q -m1 -a '%'; tmux -L '$socket' wait-for -S '$drawn'"
  fi
  tmux -L "$socket" wait-for -S "$go"
  if [[ -n "$narrowed" ]]; then
    tmux -L "$socket" wait-for "$drawn"
    tmux -L "$socket" resize-window -t "$name" -x "$narrowed" -y 40 ||
      fail "$name: no resize"
    [[ -e "$work/$name.status" ]] && fail "$name: the run ended before the resize"
  fi
  tmux -L "$socket" wait-for "$channel"
  tmux -L "$socket" capture-pane -p -J -S - -E - -t "$name" >"$work/$name.screen"
  tmux -L "$socket" kill-session -t "$name"
  width="${narrowed:-$columns}"

  [[ "$(cat "$work/$name.status")" == 0 ]] ||
    fail "$name: exit status $(cat "$work/$name.status"): $(cat "$work/$name.screen")"
  # Wrapped lines are joined (-J): a bar that wrapped is one long line.
  long="$(awk -v w="$width" 'length($0) >= w' "$work/$name.screen")"
  if [[ -n "$all" ]]; then
    # The board's rows start with the port; the question's lines are indented.
    rows="$(grep -c '^sim ' "$work/$name.screen")"
    [[ "$rows" == 1 ]] || fail "$name: $rows board rows for one receiver:
$(cat "$work/$name.screen")"
    grep '^sim ' "$work/$name.screen" | grep -q 'updated' ||
      fail "$name: the row does not end updated: $(grep '^sim ' "$work/$name.screen")"
    long="$(grep '^sim ' <<<"$long" || true)"
  else
    grep -q '100%' "$work/$name.screen" ||
      fail "$name: the bar did not reach 100%: $(cat "$work/$name.screen")"
    # Messages wrap as text does; the bar, redrawn in place, must not.
    long="$(grep '%' <<<"$long" || true)"
  fi
  # No piece of a row left behind: the bar appears once.
  bars="$(grep -c '\[#' "$work/$name.screen")"
  [[ "$bars" == 1 ]] || fail "$name: $bars bars on the screen:
$(cat "$work/$name.screen")"
  [[ -z "$long" ]] || fail "$name: a line as wide as the terminal ($width): $long"
done

if (( failures > 0 )); then exit 1; fi
echo "board: one row per receiver at 80 and 40 columns, and narrowed during the run; the single bar at 40"
