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
check "vantrel-update --d" "--dry-run"
check "vantrel-update --sh" "--sha256="
check "vantrel-update --sha256 " ""
check "vantrel-update --sha256 abc update " "firmware receiver-2.15.dat"
check "vantrel-update --sim-" "--sim-boot --sim-never-back --sim-next-version= --sim-product= --sim-version="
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
check "vantrel-update update -" "--all --allow-older --allow-reinstall --dry-run --help --json --no-shared-lock --port= --record= --replay-speed= --replay= --sha256= --sim --sim-boot --sim-never-back --sim-next-version= --sim-product= --sim-version= --trace --version --wait= --yes"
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
_vantrel_update_ports() { printf '%s\0' usb-0000:00:14.0-1 usb-0000:00:14.0-2 usb-0000:05:00.3-1; }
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

# Ports that whoever makes a virtual HID device may choose: shell syntax,
# blanks, a newline. Completing them runs nothing, and each answer, as bash
# puts it into the line and the shell then reads it, is that port and
# nothing more. Whatever ran leaves its name in $ran.
ran="$work/ran"
mkdir "$ran"
hostile=(
  '$(touch${IFS}'"$ran"'/dollar)usb-1/input0'
  '`touch '"$ran"'/backquote`usb-2'
  'usb-3 with spaces; touch '"$ran"'/semicolon'
  $'usb-4\n$(touch '"$ran"$'/newline)\n'
  'usb-0000:00:14.0-5$(touch '"$ran"'/colon)'
  "usb-6'\"*?[a]\\&|<>!{x,y}#"
)
_vantrel_update_ports() { printf '%s\0' "${hostile[@]}"; }
# what, the words as bash splits the line (the last one being completed),
# "--", the ports expected. Words that bash split at "=" or ":" are joined
# in the line without a blank.
check_hostile() {
  local what="$1" words=() want=() colon_word="" i port
  shift
  while [[ $1 != -- ]]; do words+=("$1"); shift; done
  shift
  want=("$@")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${words[0]}"
  for ((i = 1; i < ${#words[@]}; i++)); do
    [[ ${words[i]} == [=:] || ${words[i - 1]} == [=:] ]] || COMP_LINE+=" "
    COMP_LINE+="${words[i]}"
  done
  COMP_POINT=${#COMP_LINE}
  # Bash replaces what follows the last colon of the line's last word with
  # the answer: the word's part up to that colon stays before it.
  if [[ ${COMP_LINE##* } == *:* ]]; then
    colon_word="${COMP_LINE##* }"
    colon_word="${colon_word%"${colon_word##*:}"}"
  fi
  COMPREPLY=()
  _vantrel_update vantrel-update "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  if (( ${#COMPREPLY[@]} != ${#want[@]} )); then
    echo "FAIL: $what: answers $(printf '[%s] ' "${COMPREPLY[@]}"), expected $(printf '[%s] ' "${want[@]}")" >&2
    failures=$((failures + 1))
    return
  fi
  for i in "${!want[@]}"; do
    local parsed=()
    eval "parsed=($colon_word${COMPREPLY[i]})"
    port="${parsed[0]-}"
    if (( ${#parsed[@]} != 1 )) || [[ $port != "${want[i]}" ]]; then
      echo "FAIL: $what: the answer [${COMPREPLY[i]}] reads back as $(printf '[%s] ' "${parsed[@]}"), not [${want[i]}]" >&2
      failures=$((failures + 1))
    fi
  done
}
check_hostile "every port after --port" vantrel-update --port "" -- "${hostile[@]}"
check_hostile "every port after --port=" vantrel-update --port = "" -- "${hostile[@]}"
check_hostile "the ports that begin with usb-" vantrel-update update --port usb- -- \
  "${hostile[2]}" "${hostile[3]}" "${hostile[4]}" "${hostile[5]}"
check_hostile "a port after its colon" vantrel-update --port usb-0000 : 00 : 14 -- "${hostile[4]}"
check_hostile "a prefix taken as a plain string, not a pattern" vantrel-update --port 'usb-?' -- 
check_hostile "a prefix with the port's own quote" vantrel-update --port "usb-6'" -- "${hostile[5]}"
left="$(ls -A "$ran")"
if [[ -n $left ]]; then
  echo "FAIL: completing or reading back hostile ports ran commands: $left" >&2
  failures=$((failures + 1))
fi

if (( failures > 0 )); then exit 1; fi
echo "completion: every line of the table completes as expected"
