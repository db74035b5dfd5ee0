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
# in the overlay), so Wine does not create one there under emulation. Each case runs its own receiver:
# the receiver in application mode, in boot mode, and a whole update whose
# image the guest compares with the flash the stopped receiver dumps.
#
# Exit status: 0 when every case passed, 1 otherwise, 77 (skipped) when this
# host cannot run the tier at all.
#
# Environment:
#   VU_WTIER_TIMEOUT  seconds the whole guest may run (420)
#   VU_WTIER_KERNEL   kernel version to boot (newest installed by default)
#   VU_WTIER_LOG      also keep the guest's console log in this file
set -euo pipefail

readonly SKIP=77
readonly MODULES=(virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci
  netfs fscache 9pnet 9pnet_virtio 9p overlay hid hid-generic uhid)

say() { printf 'wine-tier: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
# shellcheck source=guest-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/guest-lib.sh"

if [[ "$(uname -s)" != Linux || "$(uname -m)" != x86_64 ]]; then
  say "skipped: the tier needs a Linux x86_64 host ($(uname -s) $(uname -m))"
  exit "$SKIP"
fi
(( $# == 3 )) || die "usage: $0 <vantrel-virtual-receiver> <test.exe> <wine-prefix>"
RECEIVER="$(realpath "$1")" TEST_EXE="$(realpath "$2")" PREFIX="$(realpath "$3")"
[[ -x "$RECEIVER" ]] || die "not an executable file: $RECEIVER"
[[ -f "$TEST_EXE" ]] || die "no such file: $TEST_EXE"
[[ -f "$PREFIX/system.reg" ]] || die "not a Wine prefix: $PREFIX"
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

STAGE="$(mktemp -d "${TMPDIR:-/tmp}/vu-wtier.XXXXXX")"
trap 'rm -rf "$STAGE"' EXIT
ROOT="$STAGE/root"
mkdir -p "$ROOT"/{bin,dev,proc,sys,modules,newroot,host,rw}
cp /bin/busybox "$ROOT/bin/busybox"
for applet in sh mount insmod mkdir cat cp chroot sync poweroff; do
  ln -s busybox "$ROOT/bin/$applet"
done

stage_modules "$MODDIR" "$ROOT/modules" "${MODULES[@]}"

# --- the guest ---------------------------------------------------------------------
# Runs in the host's file system under the overlay, as root.
cat >"$ROOT/cases.sh" <<EOS
#!/bin/bash
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
/lib/systemd/systemd-udevd --daemon >/dev/null 2>&1 || echo "KTEST-SETUP udevd did not start"
udevadm trigger --action=add >/dev/null 2>&1
udevadm settle -t 60 >/dev/null 2>&1
# The build's prefix in place: its writes go to the overlay's tmpfs. Wine
# refuses a prefix that another user owns; only the folder itself is copied
# up for the new owner.
chown 0:0 "$PREFIX" || echo "KTEST-SETUP cannot take the Wine prefix"
# The host's Wine and X sockets under /tmp mean nothing here.
rm -rf /tmp/.wine-* /tmp/.X11-unix /tmp/.X*-lock
export WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY=
start=\$(date +%s)
/usr/lib/wine/wineserver -p
WINE_RECEIVER_ARGS=(--product 0x6011 --version 0xD2 --next-version 0xD7 --zone-addr 0x4000
  --zone-size 0x3000)
run_case() {  # name gtest-filter receiver-options...
  local name=\$1 filter=\$2 rc; shift 2
  echo "KTEST-RUN \$name"
  rm -f /tmp/ready /tmp/zone /tmp/image
  "$RECEIVER" "\${WINE_RECEIVER_ARGS[@]}" --ready-file /tmp/ready --dump-zone /tmp/zone "\$@" &
  local receiver=\$!
  for _ in \$(seq 600); do [ -s /tmp/ready ] && break; sleep 0.1; done
  # Into a file: on a terminal Wine's console draws with escape sequences,
  # and a pipe stays open in the Wine services that outlive the program.
  VU_WINE_RECEIVER=\$name VU_WINE_IMAGE=Z:/tmp/image timeout -s KILL 300 \
    /usr/lib/wine/wine64 "$TEST_EXE" --gtest_color=no "--gtest_filter=\$filter" \
    >/tmp/out 2>&1
  rc=\$?
  cat /tmp/out
  # Stopped, the receiver writes its flash to /tmp/zone; an image the program
  # wrote must be what the flash begins with.
  kill -TERM \$receiver 2>/dev/null
  timeout 60 tail --pid=\$receiver -f /dev/null || kill -KILL \$receiver 2>/dev/null
  wait \$receiver
  if [ \$rc -eq 0 ] && [ \$name = update ]; then
    if [ "\$(stat -c %s /tmp/zone 2>/dev/null)" != \$((0x3000)) ]; then
      echo "wine-tier: the receiver left no whole zone"; rc=1
    elif ! cmp -n "\$(stat -c %s /tmp/image)" /tmp/image /tmp/zone; then
      echo "wine-tier: the flash does not hold the image"; rc=1
    fi
  fi
  echo
  if [ \$rc -eq 0 ]; then echo "KTEST \$name PASS rc=0"; else echo "KTEST \$name FAIL rc=\$rc"; fi
  echo "wine-tier: \$name done at \$((\$(date +%s) - start)) s"
}
echo "KTEST-BEGIN"
if [ -z "${VU_WTIER_UPDATE_ONLY:-}" ]; then
  run_case app '*InApplicationMode*' --mode app
  # A controller in use: its input queues up before the query.
  run_case app-busy '*InApplicationMode*' --mode app --controller-input 3
  run_case boot '*InBootMode*' --mode boot
fi
run_case update '*WholeUpdate*' --mode app
echo "KTEST-END"
/usr/lib/wine/wineserver -k
EOS
chmod +x "$ROOT/cases.sh"

cat >"$ROOT/init" <<'EOS'
#!/bin/sh
export PATH=/bin
mount -t devtmpfs devtmpfs /dev 2>/dev/null
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for m in $(cat /modules/order); do
  insmod /modules/$m || echo "KTEST-SETUP insmod $m failed"
done
[ -c /dev/uhid ] || echo "KTEST-SETUP /dev/uhid missing"
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose host /host \
  || echo "KTEST-SETUP cannot mount the host's root"
mount -t tmpfs tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work /newroot \
  || echo "KTEST-SETUP cannot make the overlay"
mount -t devtmpfs devtmpfs /newroot/dev
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
# /tmp stays the overlay's: a build under the host's /tmp must be seen too.
mount -t tmpfs tmpfs /newroot/run
cp /cases.sh /newroot/run/cases.sh
chroot /newroot /run/cases.sh
sync
poweroff -f
EOS
chmod +x "$ROOT/init"
if (( EUID == 0 )); then mknod -m 600 "$ROOT/dev/console" c 5 1 2>/dev/null || true; fi
(cd "$ROOT" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$STAGE/initramfs.gz"

# --- boot ----------------------------------------------------------------------------
LOG="$STAGE/console.log"
boot_guest "$LOG" "${VU_WTIER_TIMEOUT:-420}" "$KIMAGE" "$STAGE/initramfs.gz" -m 2048 -smp 2 \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap
if [[ -n "${VU_WTIER_LOG:-}" ]]; then cp "$LOG" "$VU_WTIER_LOG" || say "cannot write $VU_WTIER_LOG"; fi

# --- verdict -------------------------------------------------------------------------
guest_verdict "$LOG" app app-busy boot update
