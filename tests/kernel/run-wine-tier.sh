#!/usr/bin/env bash
# Runs the Windows build's back end against a real HID device: boots the
# installed Debian kernel under qemu with this machine's root file system
# shared read-only over 9p under a tmpfs overlay, starts udevd, and there runs
# a Windows test program under wine64 against vantrel-virtual-receiver, which
# serves the simulated receiver through /dev/uhid. Wine's HID driver lists the
# device; the program reaches it through SetupDi/HidD and overlapped reads.
#
#   run-wine-tier.sh <vantrel-virtual-receiver> <test.exe> <wine-prefix>
#
# The prefix made by the Windows build serves in the guest (its changes stay
# in the overlay), so Wine does not create one there under emulation. Each
# case runs its own receiver (tests/kernel/wine-guest.sh): in application
# mode, in boot mode, and a whole update whose image the guest compares with
# the flash the stopped receiver dumps; each is judged by the commands the
# receiver recorded, in order. Then a recording made on Linux
# (tests/data/recordings/cli-application.jsonl) is played as the receiver
# to the command line's update in the program, judged by the receiver's
# verdict. Last, the build's vantrel-update.exe (beside the prefix, in app/)
# updates one receiver, judged by its record and flash, lists two, and
# with --all refuses both (Wine names no port for them), touching none.
# After the Wine cases, the desktop program's dialog on Qt (offscreen, the
# default build's qt_kernel_tests beside the receiver's build) with two
# receivers: one click, or more while the receiver is switched, updates
# the one it shows and no other (qt-dialog-guest.sh).
# Last, two Ansible stations, one reached over SSH, update virtual receivers
# of their own through the Linux command line (tests/kernel/stations.sh).
#
# Exit status: 0 when every case passed, 1 otherwise, 77 (skipped) when this
# host cannot run the tier at all.
#
# Environment:
#   VU_WTIER_TIMEOUT  seconds the whole guest may run (540)
#   VU_WTIER_KERNEL   kernel version to boot (newest installed by default)
#   VU_WTIER_LOG      also keep the guest's console log in this file
set -euo pipefail

readonly SKIP=77

say() { printf 'wine-tier: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
# shellcheck source=guest-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/guest-lib.sh"
# shellcheck source=stations.sh
source "$(dirname "${BASH_SOURCE[0]}")/stations.sh"

if [[ "$(uname -s)" != Linux || "$(uname -m)" != x86_64 ]]; then
  say "skipped: the tier needs a Linux x86_64 host ($(uname -s) $(uname -m))"
  exit "$SKIP"
fi
(( $# == 3 )) || die "usage: $0 <vantrel-virtual-receiver> <test.exe> <wine-prefix>"
RECEIVER="$(realpath "$1")" TEST_EXE="$(realpath "$2")" PREFIX="$(realpath "$3")"
[[ -x "$RECEIVER" ]] || die "not an executable file: $RECEIVER"
[[ -f "$TEST_EXE" ]] || die "no such file: $TEST_EXE"
[[ -f "$PREFIX/system.reg" ]] || die "not a Wine prefix: $PREFIX"
CLI_EXE="$(dirname "$PREFIX")/app/vantrel-update.exe"
[[ -f "$CLI_EXE" ]] || die "no $CLI_EXE (the windows-x64 build makes it beside its prefix)"
for tool in qemu-system-x86_64 cpio gzip /bin/busybox /usr/lib/wine/wine64 \
            /lib/systemd/systemd-udevd; do
  command -v "$tool" >/dev/null || die "missing $tool (scripts/test.sh installs it)"
done

# --- the kernel and its modules ------------------------------------------------------
KVER="$(pick_kernel "${VU_WTIER_KERNEL:-}")"
[[ -n "$KVER" ]] || die "no /boot/vmlinuz-* with matching /lib/modules found"
KIMAGE="/boot/vmlinuz-$KVER" MODDIR="/lib/modules/$KVER"
[[ -r "$KIMAGE" ]] || die "cannot read $KIMAGE"
say "kernel $KVER"

# The default build that made the receiver makes the dialog's test too.
BUILD="${RECEIVER%/platform/linux/vantrel-virtual-receiver}"

RECORDINGS="$(realpath "$(dirname "${BASH_SOURCE[0]}")/../data/recordings")"
[[ -f "$RECORDINGS/cli-application.jsonl" ]] || die "no recordings in $RECORDINGS"

STAGE="$(mktemp -d "${TMPDIR:-/tmp}/vu-wtier.XXXXXX")"
trap 'rm -rf "$STAGE"' EXIT
stations_stage "$STAGE" "$RECEIVER"

# --- the guest ---------------------------------------------------------------------
# The cases (tests/kernel/wine-guest.sh), with the build's prefix in place.
cat >"$STAGE/cases.sh" <<EOS
WINE=/usr/lib/wine/wine64 RECEIVER="$RECEIVER" TEST_EXE="$TEST_EXE" CLI_EXE="$CLI_EXE"
VU_WTIER_UPDATE_ONLY="${VU_WTIER_UPDATE_ONLY:-}"
source /run/wine-guest.sh
source /run/stations.sh
source /run/stations.env
QT_DIALOG_TEST="$BUILD/tests/qt/qt_kernel_tests" MAKE_DAT="$BUILD/tests/common/make_dat"
source /run/qt-dialog-guest.sh
guest_start
# The build's prefix in place: its writes go to the overlay's tmpfs. Wine
# refuses a prefix that another user owns; only the folder itself is copied
# up for the new owner.
chown 0:0 "$PREFIX" || echo "KTEST-SETUP cannot take the Wine prefix"
export WINEPREFIX="$PREFIX"
/usr/lib/wine/wineserver -p
echo "KTEST-BEGIN"
run_back_end_cases
run_play_case played '*LinuxRecording*' "$RECORDINGS/cli-application.jsonl"
run_cli_cases
# Wine's services let go of the devices they opened before the dialog's case.
/usr/lib/wine/wineserver -k; /usr/lib/wine/wineserver -w
run_qt_dialog_cases
run_station_cases
echo "KTEST-END"
/usr/lib/wine/wineserver -k
EOS
make_host_root_guest "$MODDIR" "$STAGE" "" "" "$STAGE/cases.sh" \
  "$(dirname "${BASH_SOURCE[0]}")/wine-guest.sh" "$(dirname "${BASH_SOURCE[0]}")/stations.sh" \
  "$STAGE/stations.env" "$(dirname "${BASH_SOURCE[0]}")/qt-dialog-guest.sh"

# --- boot ----------------------------------------------------------------------------
LOG="$STAGE/console.log"
boot_guest "$LOG" "${VU_WTIER_TIMEOUT:-540}" "$KIMAGE" "$STAGE/initramfs.gz" -m 2048 -smp 2 \
  "${HOST_ROOT_SHARES[@]}"
if [[ -n "${VU_WTIER_LOG:-}" ]]; then cp "$LOG" "$VU_WTIER_LOG" || say "cannot write $VU_WTIER_LOG"; fi

# --- verdict -------------------------------------------------------------------------
guest_verdict "$LOG" app app-busy boot update played cli-update cli-list cli-all \
  qt-one-click qt-clicks-while-switching "${STATION_CASES[@]}"
