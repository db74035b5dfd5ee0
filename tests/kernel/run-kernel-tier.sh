#!/usr/bin/env bash
# Runs test executables inside a real Linux kernel: boots the installed Debian
# kernel under qemu with a busybox initramfs that holds the HID modules (hid,
# hid-generic, uhid), the executables and the shared libraries they load, runs
# each executable there and powers off. One boot serves every executable.
#
#   run-kernel-tier.sh [--with <program>]... [--data <file>]... <test-executable>...
#
# A program given with --with is not run as a test: it is put, with its
# libraries, in /opt/bin on the guest's PATH for the tests to start. A file
# given with --data is put in /opt/data for the tests to read.
#
# Exit status: 0 when every executable passed in the guest, 1 otherwise,
# 77 (skipped) when this host cannot run the tier at all (not Linux/x86_64).
#
# Environment:
#   VU_KTIER_TEST_TIMEOUT  seconds each executable may run in the guest (300)
#   VU_KTIER_TIMEOUT       seconds the whole guest may run (780)
#   VU_KTIER_KERNEL        kernel version to boot (newest installed by default)
#   VU_KTIER_KEEP          keep the staging directory when set to 1
#   VU_KTIER_LOG           also keep the guest's console log in this file
#                          (scripts/bench.sh reads the kernel figure from it)
set -euo pipefail

readonly SKIP=77
readonly MODULES=(hid hid-generic uhid)

say() { printf 'kernel-tier: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
# shellcheck source=guest-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/guest-lib.sh"

if [[ "$(uname -s)" != Linux || "$(uname -m)" != x86_64 ]]; then
  say "skipped: the kernel tier needs a Linux x86_64 host ($(uname -s) $(uname -m))"
  exit "$SKIP"
fi

TEST_EXES=()
TOOL_EXES=()
DATA_FILES=()
while (( $# > 0 )); do
  case "$1" in
    --with) (( $# >= 2 )) || die "--with needs a program"; TOOL_EXES+=("$2"); shift 2 ;;
    --data) (( $# >= 2 )) || die "--data needs a file"; DATA_FILES+=("$2"); shift 2 ;;
    *) TEST_EXES+=("$1"); shift ;;
  esac
done
(( ${#TEST_EXES[@]} > 0 )) ||
  die "usage: $0 [--with <program>]... [--data <file>]... <test-executable>..."
for exe in "${TEST_EXES[@]}" "${TOOL_EXES[@]}"; do
  [[ -f "$exe" && -x "$exe" ]] || die "not an executable file: $exe"
done
for file in "${DATA_FILES[@]}"; do
  [[ -f "$file" && -r "$file" ]] || die "not a readable file: $file"
done

# --- what the host needs -----------------------------------------------------
# Installs what is missing: the tier's own needs, plus the packages named.
ensure_packages() {
  local missing=("$@") pkg
  command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
  command -v cpio >/dev/null || missing+=(cpio)
  command -v gzip >/dev/null || missing+=(gzip)
  [[ -x /bin/busybox ]] || missing+=(busybox-static)
  compgen -G '/boot/vmlinuz-*' >/dev/null || missing+=(linux-image-amd64)
  (( ${#missing[@]} == 0 )) && return 0

  command -v apt-get >/dev/null || die "missing ${missing[*]} and no apt-get to install them"
  local sudo=()
  if (( EUID != 0 )); then
    command -v sudo >/dev/null || die "missing ${missing[*]}; install them as root"
    sudo=(sudo -n)
  fi
  say "installing ${missing[*]}"
  # A package list that has never been fetched knows none of them.
  for pkg in "${missing[@]}"; do
    if ! apt-cache show "$pkg" >/dev/null 2>&1; then
      "${sudo[@]}" apt-get update -qq || die "apt-get update failed"
      break
    fi
  done
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2 || die "could not install ${missing[*]}"
}
ensure_packages

# --- the kernel ----------------------------------------------------------------
KVER="$(pick_kernel "${VU_KTIER_KERNEL:-}")"
[[ -n "$KVER" ]] || die "no /boot/vmlinuz-* with matching /lib/modules found"
KIMAGE="/boot/vmlinuz-$KVER"
MODDIR="/lib/modules/$KVER"
[[ -r "$KIMAGE" ]] || die "cannot read $KIMAGE"
say "kernel $KVER"

STAGE="$(mktemp -d "${TMPDIR:-/tmp}/vu-ktier.XXXXXX")"
cleanup() {
  if [[ "${VU_KTIER_KEEP:-0}" == 1 ]]; then say "kept $STAGE"; else rm -rf "$STAGE"; fi
}
trap cleanup EXIT
ROOT="$STAGE/root"
mkdir -p "$ROOT"/{bin,sbin,dev,proc,sys,tmp,run,etc,modules,tests,opt/bin,opt/data}

# --- busybox -------------------------------------------------------------------
cp /bin/busybox "$ROOT/bin/busybox"
while read -r applet; do
  [[ "$applet" == busybox || -e "$ROOT/bin/$applet" ]] || ln -s busybox "$ROOT/bin/$applet"
done < <(/bin/busybox --list)
for applet in sh mount insmod timeout poweroff cat sync; do
  [[ -e "$ROOT/bin/$applet" ]] || die "/bin/busybox has no $applet applet"
done

# --- modules, dependencies first, decompressed ---------------------------------
stage_modules "$MODDIR" "$ROOT/modules" "${MODULES[@]}"

# --- test executables and their shared libraries -------------------------------
copy_into_root() {  # absolute host path -> same path in the guest
  local src="$1"
  [[ -e "$ROOT$src" ]] && return 0
  mkdir -p "$ROOT$(dirname "$src")"
  cp -L "$src" "$ROOT$src"
}
copy_libraries() {
  local exe="$1" line lib
  # Scripts and static executables have no libraries to bring.
  if ! ldd "$exe" >"$STAGE/ldd.out" 2>/dev/null; then return 0; fi
  while read -r line; do
    lib=""
    case "$line" in
      *'=> not found'*) die "$(basename "$exe"): library not found: ${line%% *}" ;;
      *'=> /'*) lib="${line#*=> }"; lib="${lib%% (*}" ;;
      /*) lib="${line%% (*}" ;;
    esac
    if [[ -n "$lib" ]]; then copy_into_root "$lib"; fi
  done <"$STAGE/ldd.out"
}
copy_program() {  # host executable -> guest path, with what it needs to run
  local exe="$1" dest="$2" interp
  cp -L "$exe" "$ROOT$dest"
  chmod +x "$ROOT$dest"
  copy_libraries "$exe"
  # A script names its interpreter; bring it when the guest has no such applet.
  if head -c2 "$exe" | grep -q '#!'; then
    interp="$(head -n1 "$exe" | sed -E 's/^#! *([^ ]+).*/\1/')"
    if [[ "$interp" == /* && ! -e "$ROOT$interp" && -x "$interp" ]]; then
      copy_into_root "$interp"
      copy_libraries "$interp"
    fi
  fi
}
copy_libraries /bin/busybox  # none for busybox-static; a shared build needs them
: >"$ROOT/tests/order"
declare -A TNAMES=()
TESTS=()
for exe in "${TOOL_EXES[@]}"; do
  copy_program "$exe" "/opt/bin/$(basename "$exe")"
done
for file in "${DATA_FILES[@]}"; do
  cp -L "$file" "$ROOT/opt/data/$(basename "$file")"
done
for exe in "${TEST_EXES[@]}"; do
  name="$(basename "$exe")"
  n=2
  while [[ -n "${TNAMES[$name]:-}" ]]; do name="$(basename "$exe")-$n"; n=$((n + 1)); done
  TNAMES[$name]=1
  TESTS+=("$name")
  copy_program "$exe" "/tests/$name"
  echo "$name" >>"$ROOT/tests/order"
done

# --- init ------------------------------------------------------------------------
cat >"$ROOT/init" <<EOF
#!/bin/sh
export PATH=/opt/bin:/bin:/sbin
mount -t devtmpfs devtmpfs /dev 2>/dev/null
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# As a booted system has it: the lock folder every user shares.
mkdir -p /run/lock && chmod 1777 /run/lock
for m in \$(cat /modules/order); do
  insmod /modules/\$m || echo "KTEST-SETUP insmod \$m failed"
done
[ -c /dev/uhid ] || echo "KTEST-SETUP /dev/uhid missing"
echo
echo "KTEST-BEGIN"
cd /tmp
for t in \$(cat /tests/order); do
  echo "KTEST-RUN \$t"
  VU_KERNEL_TIER=1 GTEST_COLOR=no timeout -s KILL ${VU_KTIER_TEST_TIMEOUT:-300} /tests/\$t
  rc=\$?
  # A marker of its own line, whatever the test printed last.
  echo
  if [ \$rc -eq 0 ]; then echo "KTEST \$t PASS rc=0"; else echo "KTEST \$t FAIL rc=\$rc"; fi
done
echo "KTEST-END"
sync
poweroff -f
EOF
chmod +x "$ROOT/init"
# The kernel opens /dev/console for init before devtmpfs is mounted; a node
# in the archive gives init a console from its first line (root only).
if (( EUID == 0 )); then mknod -m 600 "$ROOT/dev/console" c 5 1 2>/dev/null || true; fi

(cd "$ROOT" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$STAGE/initramfs.gz"
say "initramfs $(du -h "$STAGE/initramfs.gz" | cut -f1), tests: ${TESTS[*]}"

# --- boot ------------------------------------------------------------------------
LOG="$STAGE/console.log"
boot_guest "$LOG" "${VU_KTIER_TIMEOUT:-780}" "$KIMAGE" "$STAGE/initramfs.gz" -m 1024 -smp 1
if [[ -n "${VU_KTIER_LOG:-}" ]]; then cp "$LOG" "$VU_KTIER_LOG" || say "cannot write $VU_KTIER_LOG"; fi

# --- verdict -----------------------------------------------------------------------
guest_verdict "$LOG" "${TESTS[@]}"
