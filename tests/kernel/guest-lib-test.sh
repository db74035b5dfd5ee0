#!/usr/bin/env bash
# The qemu tiers' accelerator choice and boot watchdog, against a stand-in
# qemu-system-x86_64 on PATH: one that hangs silently under KVM (a nested
# module that cannot run the guest), one that boots under it, and a guest
# that goes silent after the firmware's banner.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-guestlib.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
messages="$work/messages"
say() { printf '%s\n' "$*" >>"$messages"; }
die() { say "die: $*"; exit 1; }
# shellcheck source=guest-lib.sh
source "$here/guest-lib.sh"

# The stand-in: $STUB_KVM says what a KVM boot does (hang or boot), $STUB_GUEST
# what a TCG boot prints (marker, or banner then silence). Every start is
# logged with its accelerator.
cat >"$work/bin/qemu-system-x86_64" <<'EOS'
#!/usr/bin/env bash
accel=tcg
for a in "$@"; do [[ "$a" == kvm ]] && accel=kvm; done
# Ready to be ended before anything is logged, however slow the start.
sleeper=
trap 'echo "ended $accel" >>"$STUB_LOG"; [ -n "$sleeper" ] && kill "$sleeper"; exit 143' TERM
echo "start $accel" >>"$STUB_LOG"
hang() {
  echo "Booting from ROM.."
  sleep 600 &
  sleeper=$!
  wait
}
if [[ "$accel" == kvm && "$STUB_KVM" == hang ]]; then hang; fi
case "${STUB_GUEST:-marker}" in
  marker) echo "VU-PROBE-BOOTED"; echo "KTEST-BEGIN"; echo "KTEST t PASS rc=0"; echo "KTEST-END" ;;
  silent) hang ;;
esac
EOS
chmod +x "$work/bin/qemu-system-x86_64"
export PATH="$work/bin:$PATH" STUB_LOG="$work/starts"
touch "$work/kvm"
kernel=/dev/null initrd="$work/initrd"
: >"$initrd"

# Checks run in subshells too: their failures are counted in a file.
check() {  # check <name> <condition...>
  local name="$1"
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; echo "$name" >>"$work/failed"; fi
}
: >"$work/failed"

# Case: what exists, what a KVM boot does -> the accelerator and the reason.
# The probe's limit is per case: short where the stand-in never answers, long
# where it answers at once, so that a loaded machine cannot turn either case.
run_choice() {  # run_choice <device> <kvm-behaviour> <forced> <probe-limit> -> prints the choice
  (
    unset GUEST_ACCEL_WHY
    export VU_KVM_DEVICE="$1" STUB_KVM="$2" VU_QEMU_ACCEL="$3" VU_KVM_PROBE_SECONDS="$4"
    : >"$messages"
    choose_accel "$kernel"
    echo "${GUEST_ACCEL[1]}|$(cat "$messages")"
  )
}
# The stand-in's record of each case: the probe boots it started and ended.
while IFS='|' read -r name device kvm forced limit want reason starts; do
  : >"$STUB_LOG"
  got="$(run_choice "$device" "$kvm" "$forced" "$limit")"
  check "$name: $want" test "${got%%|*}" = "$want"
  check "$name: says why" grep -q -- "$reason" <<<"$got"
  check "$name: probes [$starts]" test "$(paste -sd, "$STUB_LOG")" = "$starts"
done <<EOF2
missing device|$work/none|boot|auto|120|tcg|no $work/none|
kvm hangs|$work/kvm|hang|auto|8|tcg|printed nothing under it within 8 s|start kvm,ended kvm
kvm boots|$work/kvm|boot|auto|120|kvm|booted under KVM|start kvm
forced tcg|$work/kvm|boot|tcg|120|tcg|forced by VU_QEMU_ACCEL=tcg|
forced kvm|$work/none|hang|kvm|120|kvm|forced by VU_QEMU_ACCEL=kvm|
EOF2

# The choice is made once per run: a second boot probes no more.
(
  export VU_KVM_DEVICE="$work/kvm" STUB_KVM=boot VU_QEMU_ACCEL=auto VU_KVM_PROBE_SECONDS=120
  : >"$STUB_LOG"
  unset GUEST_ACCEL_WHY
  choose_accel "$kernel"
  choose_accel "$kernel"
  check "one probe per run" test "$(paste -sd, "$STUB_LOG")" = "start kvm"
)

# A guest that prints its banner and then nothing ends after the silence
# limit, not the whole time-out, and the verdict says so.
(
  export VU_QEMU_ACCEL=tcg VU_GUEST_SILENCE=5 STUB_GUEST=silent
  unset GUEST_ACCEL_WHY
  : >"$messages"
  : >"$STUB_LOG"
  boot_guest "$work/console.log" 600 "$kernel" "$initrd" >/dev/null
  check "silent guest ended by the watchdog" test "$(paste -sd, "$STUB_LOG")" = "start tcg,ended tcg"
  check "not read as the time-out" test "$qemu_rc" != 124
  check "silent guest flagged" test "$guest_silent" = 1
  check "silent guest reported" grep -q "printed nothing for 5 s" "$messages"
  check "silent guest's console kept" grep -q "Booting from ROM" "$work/console.log"
  if guest_verdict "$work/console.log" t >/dev/null; then v=pass; else v=fail; fi
  check "silent guest fails the verdict" test "$v" = fail
)

# A guest that finishes is read as before.
(
  export VU_QEMU_ACCEL=tcg STUB_GUEST=marker
  unset GUEST_ACCEL_WHY
  boot_guest "$work/console.log" 60 "$kernel" "$initrd" >/dev/null
  check "finished guest not silent" test "$guest_silent" = 0
  if guest_verdict "$work/console.log" t >/dev/null; then v=pass; else v=fail; fi
  check "finished guest passes" test "$v" = pass
)

failures=$(wc -l <"$work/failed")
echo "$failures failed"
(( failures == 0 ))
