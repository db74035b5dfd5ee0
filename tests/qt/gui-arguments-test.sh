#!/usr/bin/env bash
# The desktop program's arguments, read before its toolkit starts: each case
# runs the program with no display at all (no DISPLAY, WAYLAND_DISPLAY or
# QT_QPA_PLATFORM) and checks its exit status and what it wrote, in order.
# An argument the program accepts gets as far as looking for a display, and
# says there is none; one it refuses never gets there.
#
# The recordings of the dialog kept in RECORDINGS_DIR are read the same way:
# each is accepted, a cut one refused with its line, before any window.
#
#   gui-arguments-test.sh <vantrel-update-gui> [RECORDINGS_DIR]
set -uo pipefail

program="$1"
recordings="${2:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-gui-args.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# check <status> <stdout pattern> <stderr lines, each an extended regex, "" for none>
#       <LANG> -- <arguments...>
check() {
  local want="$1" out_pattern="$2" err_lines="$3" lang="$4" status
  shift 5
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u LANGUAGE -u LC_ALL -u LC_MESSAGES \
    LANG="$lang" "$program" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  local name="[$lang] $*"
  [[ $status == "$want" ]] || fail "$name: exit status $status, expected $want: $(cat "$work/err")"
  if [[ -n "$out_pattern" ]]; then
    grep -qE -- "$out_pattern" "$work/out" || fail "$name: standard output lacks /$out_pattern/: $(head -3 "$work/out")"
  else
    [[ ! -s "$work/out" ]] || fail "$name: standard output is not empty: $(cat "$work/out")"
  fi
  # Standard error: exactly these lines, in this order.
  local -a want_lines got_lines
  mapfile -t want_lines <<<"$err_lines"
  [[ -z "$err_lines" ]] && want_lines=()
  mapfile -t got_lines <"$work/err"
  if (( ${#got_lines[@]} != ${#want_lines[@]} )); then
    fail "$name: ${#got_lines[@]} lines on standard error, expected ${#want_lines[@]}: $(cat "$work/err")"
    return
  fi
  local i
  for i in "${!want_lines[@]}"; do
    [[ "${got_lines[$i]}" =~ ^${want_lines[$i]}$ ]] ||
      fail "$name: standard error line $((i + 1)) is '${got_lines[$i]}', expected /${want_lines[$i]}/"
  done
}

try_en="Try 'vantrel-update-gui --help'\."
no_display="vantrel-update-gui: no display to show the dialog on .*; on a terminal use vantrel-update"
C=C.UTF-8
ZH=zh_CN.UTF-8

# Usage errors: exit 2, the reason and the hint, and no display needed.
check 2 "" "vantrel-update-gui: unknown option --bogus
$try_en" $C -- --bogus
check 2 "" "vantrel-update-gui: unknown argument update
$try_en" $C -- update receiver.dat
check 2 "" "vantrel-update-gui: unknown option -y
$try_en" $C -- -y
check 2 "" "vantrel-update-gui: unknown option --wait=5
$try_en" $C -- --wait=5
check 2 "" "vantrel-update-gui: --sim-product needs a value
$try_en" $C -- --sim-product
check 2 "" "vantrel-update-gui: --sim-product takes a number
$try_en" $C -- --sim-product=0x10000
check 2 "" "vantrel-update-gui: --sim takes no value
$try_en" $C -- --sim=1
# Qt's own options are not taken, and are named whole.
check 2 "" "vantrel-update-gui: unknown option -platform
$try_en" $C -- -platform offscreen
# Text from outside is shown escaped.
check 2 "" "vantrel-update-gui: unknown argument a\\\\x1B\]0;x\\\\x07
$try_en" $C -- $'a\e]0;x\a'
# In the user's language.
check 2 "" "vantrel-update-gui：未知选项 --bogus
请运行“vantrel-update-gui --help”查看帮助。" $ZH -- --bogus

# Help and version on standard output, whatever follows them.
check 0 "^Usage: vantrel-update-gui \[OPTION\]\.\.\.$" "" $C -- --help
check 0 "--sim-product CODE" "" $C -- --sim --help --bogus
check 0 "^用法：vantrel-update-gui" "" $ZH -- -h
check 0 "^vantrel-update-gui [0-9]+(\.[0-9]+)+$" "" $C -- --version
check 0 "^vantrel-update-gui [0-9]" "" $C -- --vers

# Accepted: as far as the display, in the command line's forms.
check 1 "" "$no_display" $C --
check 1 "" "$no_display" $C -- --sim-product=0x6011
check 1 "" "$no_display" $C -- --sim-product 0x6011 --sim-boot
check 1 "" "$no_display" $C -- --sim-next=0xD8 --sim-v=0xD3
check 1 "" "vantrel-update-gui：没有可以显示对话框的显示器.*" $ZH -- --sim

# A recording to replay is read whole before the display is looked for.
if [[ -n "$recordings" ]]; then
  shopt -s nullglob
  kept=("$recordings"/dialog-*.jsonl)
  (( ${#kept[@]} > 0 )) || fail "no dialog recordings in $recordings"
  for rec in "${kept[@]}"; do
    check 1 "" "$no_display" $C -- --replay "$rec" --replay-speed fast
  done
  head -c 2000 "$recordings/dialog-application.jsonl" >"$work/cut.jsonl"
  check 1 "" "vantrel-update-gui: the recording cannot be replayed: line [0-9]+: the line is cut off \\(the recording is truncated\\)" \
    $C -- --replay "$work/cut.jsonl" --replay-speed fast
  check 1 "" "vantrel-update-gui: cannot read the recording given to --replay \\(it must be a regular file\\)" \
    $C -- --replay "$work"
fi

if (( failures > 0 )); then exit 1; fi
echo "desktop program arguments: every case as expected"
