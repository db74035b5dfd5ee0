#!/usr/bin/env bash
# How the dialog's guest cases with two receivers are judged
# (qt-dialog-guest.sh), from the program's output and both receivers' files:
# the receiver the window showed updated and the other sent only its queries
# passes, whichever of the two the window showed, and so does a switch asked
# again before the receiver left; the other receiver switched, the one shown
# switched and never written, the wrong one updated, a switch after the
# restart, no receiver named by the window, a flash without the image, or a
# missing record, fail.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-qtguest.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"
# shellcheck source=wine-guest.sh
source "$here/wine-guest.sh"
# shellcheck source=qt-dialog-guest.sh
source "$here/qt-dialog-guest.sh"

# What a receiver records: its queries alone; the whole update of a
# 100-byte image; switched and left in its boot loader.
probes() { printf 'app 257 0 8\n'; printf 'app 257 0 8\n'; }
update() {
  printf '%s\n' "app 257 0 8" "app 12 0 0" "boot 8 0 2" "boot 193 0 0" "boot 4 0 0" \
    "boot 3 0 46" "boot 3 46 46" "boot 3 92 8" "boot 194 0 0" "boot 195 0 20" "boot 7 0 0" \
    "app 257 0 8"
}
stranded() { printf '%s\n' "app 257 0 8" "app 12 0 0" "boot 8 0 2"; }
# A second click before the receiver left: probed and switched again in
# application mode.
asked_twice() { printf '%s\n' "app 257 0 8" "app 12 0 0" "app 257 0 8"; update | tail -n +2; }
switched_after() { update; printf 'app 12 0 0\n'; }

head -c 100 /dev/urandom >"$work/image"
{ cat "$work/image"; head -c $((0x3000 - 100)) /dev/zero; } >"$work/zone"
head -c $((0x3000)) /dev/zero >"$work/blank-zone"

failures=0
# judged <pass|fail> <what> <node the window shows, or none> <record 1> <record 2> [<zone>]:
# the receivers' files as the guest leaves them, receiver k first on
# /dev/hidraw<k-1>, each zone holding the image unless <zone> is given.
judged() {
  local want=$1 what=$2 shown=$3 got=pass k zone=${6:-$work/zone} case_dir
  case_dir="$(mktemp -d "$work/case.XXXXXX")"
  for k in 1 2; do
    echo "/dev/hidraw$((k - 1))" >"$case_dir/cli-$k.ready"
    echo "vantrel-virtual-receiver: on the bus as /dev/hidraw$((k - 1))" \
      "(3a7c:3109, application mode)" >"$case_dir/cli-$k.log"
    cp "$zone" "$case_dir/cli-$k.zone"
  done
  [ "$4" = none ] || "$4" >"$case_dir/cli-1.record"
  [ "$5" = none ] || "$5" >"$case_dir/cli-2.record"
  {
    echo "qt-dialog: +0.400 the window: the button on"
    [ "$shown" = none ] || echo "qt-dialog: +0.401 the window shows $shown"
  } >"$case_dir/out"
  judge_two_receivers "$case_dir/out" "$work/image" "$case_dir/cli" "$case_dir" \
    >"$case_dir/said" 2>&1 || got=fail
  if [[ $got != "$want" ]]; then
    echo "FAIL: $what: judged $got, expected $want"; cat "$case_dir/said"
    failures=$((failures + 1))
  else
    echo "ok: $what ($got)"
  fi
}

judged pass "the first receiver shown and updated" /dev/hidraw0 update probes
judged pass "the second receiver shown and updated" /dev/hidraw1 probes update
judged pass "the switch asked again before the receiver left" /dev/hidraw0 asked_twice probes
judged fail "the other receiver switched too" /dev/hidraw0 update stranded
judged fail "the receiver shown switched and never written" /dev/hidraw0 stranded probes
judged fail "the other receiver updated instead" /dev/hidraw0 probes update
judged fail "switched again after its restart" /dev/hidraw0 switched_after probes
judged fail "the window named no receiver" none update probes
judged fail "the flash without the image" /dev/hidraw0 update probes "$work/blank-zone"
judged fail "the other receiver left no record" /dev/hidraw0 update none

(( failures == 0 )) || exit 1
