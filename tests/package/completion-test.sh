#!/usr/bin/env bash
# The bash completion of vantrel-update, in a bash of its own with the
# system's bash-completion library: each command line of the table is
# completed at its end and the answers compared with the expected words.
#
#   completion-test.sh <completion-file>
set -uo pipefail

completion="$1"
library=/usr/share/bash-completion/bash_completion
[[ -r "$library" ]] || { echo "no $library (package bash-completion)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-completion.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/files/firmware"
touch "$work/files/receiver-2.15.dat" "$work/files/notes.txt"

# shellcheck disable=SC1090
source "$library"
source "$completion"
# Outside a real completion compopt refuses to run; what it would set is not
# under test.
compopt() { :; }
cd "$work/files"

# Completes `line` (the word being completed is its last, "" after a blank)
# and prints the sorted answers on one line.
complete_line() {
  local line="$1"
  read -ra COMP_WORDS <<<"$line"
  [[ "$line" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$line"
  COMP_POINT=${#line}
  COMPREPLY=()
  _vantrel_update vantrel-update "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
check() {  # line, expected answers (sorted, blank-separated)
  local got
  got="$(complete_line "$1")"
  if [[ "$got" != "$2" ]]; then
    echo "FAIL: '$1' completes to '$got', expected '$2'" >&2
    failures=$((failures + 1))
  fi
}

check "vantrel-update " "info list replay-info update"
check "vantrel-update u" "update"
check "vantrel-update --y" "--yes"
check "vantrel-update --w" "--wait="
check "vantrel-update --j" "--json"
check "vantrel-update --sim-" "--sim-boot --sim-next-version= --sim-product= --sim-version="
check "vantrel-update --wait 5 " "info list replay-info update"
check "vantrel-update --wait " ""
check "vantrel-update -y update " "firmware receiver-2.15.dat"
check "vantrel-update info r" "receiver-2.15.dat"
check "vantrel-update list " ""
check "vantrel-update --replay-speed " "fast recorded"
check "vantrel-update --replay-speed=f" "fast"
check "vantrel-update --replay n" "notes.txt"
check "vantrel-update --replay=n" "notes.txt"
check "vantrel-update --replay x.jsonl " "info list replay-info update"
check "vantrel-update -- " "info list replay-info update"
check "vantrel-update update -- -" ""
check "vantrel-update update -" "--all --allow-older --allow-reinstall --help --json --no-shared-lock --port= --record= --replay-speed= --replay= --sim --sim-boot --sim-next-version= --sim-product= --sim-version= --trace --version --wait= --yes"
check "vantrel-update -w 5 update --port x " "firmware receiver-2.15.dat"
# An option's value after "=", and after short options bundled with -w.
check "vantrel-update --wait=" ""
check "vantrel-update --sim-product=" ""
check "vantrel-update -yw " ""
check "vantrel-update -yw 5 " "info list replay-info update"
check "vantrel-update -yw5 " "info list replay-info update"
check "vantrel-update -yw 5 update " "firmware receiver-2.15.dat"
check "vantrel-update -y " "info list replay-info update"
check "vantrel-update --al" "--all --allow-older --allow-reinstall"
check "vantrel-update --all -y update " "firmware receiver-2.15.dat"
# --port again after a first one: still a port to name.
check "vantrel-update --port x --port=y update " "firmware receiver-2.15.dat"

# Ports hold colons, where bash splits the line into words: the words as
# bash gives them, and the answers as bash then puts them in (what follows
# the last colon of the word).
_vantrel_update_ports() { printf '%s\n' usb-0000:00:14.0-1 usb-0000:00:14.0-2 usb-0000:05:00.3-1; }
check_words() {  # expected answers, then the words (the last one being completed)
  local want="$1" got
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$(printf '%s' "$@")"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _vantrel_update vantrel-update "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  got="$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')"
  if [[ "$got" != "$want" ]]; then
    echo "FAIL: '$*' completes to '$got', expected '$want'" >&2
    failures=$((failures + 1))
  fi
}
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
check "vantrel-update --port u" "usb-0000:00:14.0-1 usb-0000:00:14.0-2 usb-0000:05:00.3-1"
check_words "14.0-1 14.0-2" vantrel-update --port usb-0000 : 00 : 14
check_words "00:14.0-1 00:14.0-2" vantrel-update --port usb-0000 : 00
check_words "14.0-2" vantrel-update --port = usb-0000 : 00 : 14.0-2

if (( failures > 0 )); then exit 1; fi
echo "completion: every line of the table completes as expected"
