#!/usr/bin/env bash
# How the Wine tiers judge a case by the virtual receiver's record
# (wine-guest.sh): a whole update as the program sends it passes, with its
# queries asked again and the CRC in the boot commands' length; a block
# written out of order, a missing restart, a command in the wrong mode, or
# any command at all for the altered build, fail.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-wineguest.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"
# shellcheck source=wine-guest.sh
source "$here/wine-guest.sh"

failures=0
expect() {  # pass|fail case record-file what
  local want=$1 name=$2 record=$3 what=$4 got=pass
  check_record "$name" "$record" >"$work/out" 2>&1 || got=fail
  if [[ $got != "$want" ]]; then
    echo "FAIL: $what: the check said $got, expected $want"; cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $what ($got)"
  fi
}

# A whole update as the receiver records it: lengths of boot commands
# checked by CRC carry it in the high 16 bits; the first queries asked twice.
{
  echo "app 257 0 8"; echo "app 257 0 8"; echo "app 12 0 0"
  echo "boot 8 0 2"; echo "boot 8 0 2"; echo "boot 193 0 0"
  echo "boot 4 0 $(( (0xBEEF << 16) ))"
  for ((at = 0; at < 5000; at += 46)); do
    n=$(( 5000 - at < 46 ? 5000 - at : 46 ))
    echo "boot 3 $at $(( (at * 7 % 65536) << 16 | n ))"
  done
  echo "boot 194 0 0"; echo "boot 195 0 20"; echo "boot 7 0 0"; echo "app 257 0 8"
} >"$work/update"
expect pass update "$work/update" "a whole update"

# Two blocks swapped.
awk '$3 == 46 { held = $0; next } { print } $3 == 92 { print held }' "$work/update" >"$work/swapped"
expect fail update "$work/swapped" "blocks written out of order"
grep -v '^boot 7 ' "$work/update" >"$work/no-reset"
expect fail update "$work/no-reset" "no restart"
sed 's/^boot 193 /app 193 /' "$work/update" >"$work/wrong-mode"
expect fail update "$work/wrong-mode" "the zone query in application mode"
expect fail update "$work/nothing-here" "no record at all"

printf 'boot 8 0 2\n' >"$work/boot"
expect pass boot "$work/boot" "boot mode's query"
expect fail app "$work/boot" "boot mode's query for application mode"

: >"$work/empty"
expect pass app-altered "$work/empty" "the altered build reached nothing"
printf 'app 257 0 8\n' >"$work/reached"
expect fail app-altered "$work/reached" "the altered build reached the receiver"

# When a failed case runs once more: only for a receiver back on the bus
# that Wine no longer listed in the program's last search.
{
  echo "vantrel-virtual-receiver: on the bus as /dev/hidraw0 (3a7c:3109, application mode)"
  echo "vantrel-virtual-receiver: on the bus as /dev/hidraw1 (3a7c:3208, boot mode)"
  echo "vantrel-virtual-receiver: left the bus"
  echo "vantrel-virtual-receiver: on the bus as /dev/hidraw0 (3a7c:3109, application mode)"
} >"$work/back"
head -n 3 "$work/back" >"$work/gone"
{
  echo "HIDAttrib.VendorID------>:3a7c HIDAttrib.ProductID-> 3208"
  echo "My Device detected."
  echo "BootWriteFlash 0x0 len 0x2e"
} >"$work/listed"
{
  cat "$work/listed"
  echo "HIDAttrib.VendorID------>:845e HIDAttrib.ProductID-> 1"
  echo "My Device not detected."
} >"$work/unlisted"
again() {  # yes|no receiver-log program-output what
  local got=no
  wine_missed_receiver "$2" "$3" && got=yes
  if [[ $got != "$1" ]]; then
    echo "FAIL: $4: once more said $got, expected $1"; failures=$((failures + 1))
  else
    echo "ok: $4 ($got)"
  fi
}
again yes "$work/back" "$work/unlisted" "back on the bus, Wine listed it no more"
again no "$work/gone" "$work/unlisted" "the receiver did not come back"
again no "$work/back" "$work/listed" "Wine listed the receiver to the end"

# The command line's update, judged by one receiver's record and its flash:
# the whole update above passes; a second switch or erase, an erase before
# the switch, a block after the restart, or a flash without the image fail.
head -c 5000 /dev/urandom >"$work/image"
{ cat "$work/image"; head -c $((0x3000 - 5000)) /dev/zero; } >"$work/zone"
head -c 5000 /dev/zero >"$work/blank"
{ cat "$work/blank"; head -c $((0x3000 - 5000)) /dev/zero; } >"$work/blank-zone"
updated() {  # pass|fail record zone what
  local got=pass
  check_updated receiver "$2" "$3" "$work/image" >"$work/out" 2>&1 || got=fail
  if [[ $got != "$1" ]]; then
    echo "FAIL: $4: the check said $got, expected $1"; cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $4 ($got)"
  fi
}
{ cat "$work/update"; echo "app 12 0 0"; } >"$work/switched-again"
awk '{ print } $1" "$2 == "boot 3" && !n++ { print "boot 4 0 0" }' "$work/update" \
  >"$work/erased-twice"
awk '$1" "$2 == "app 12" { held = $0; next } { print } $1" "$2 == "boot 4" { print held }' \
  "$work/update" >"$work/erase-first"
{ cat "$work/update"; echo "boot 3 0 46"; } >"$work/block-after-restart"
updated pass "$work/update" "$work/zone" "the command line's whole update"
updated fail "$work/switched-again" "$work/zone" "switched to the boot loader twice"
updated fail "$work/erased-twice" "$work/zone" "erased twice, apart"
updated fail "$work/erase-first" "$work/zone" "erased before the switch"
updated fail "$work/block-after-restart" "$work/zone" "a block after the restart"
updated fail "$work/no-reset" "$work/zone" "no restart"
updated fail "$work/update" "$work/blank-zone" "the flash without the image"
updated fail "$work/nothing-here" "$work/zone" "no record at all"
head -c 100 "$work/zone" >"$work/short-zone"
updated fail "$work/update" "$work/short-zone" "a flash cut short"

(( failures == 0 )) || exit 1
