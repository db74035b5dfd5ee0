# What both qemu tiers share: choosing the kernel, staging its modules into
# the initramfs, booting it and reading the verdict from the console log.
# Sourced, not run; the caller defines say and die, and may define
# ensure_packages to install a decompressor a module needs.

# The kernel version to boot: $1 when given, else the newest with modules.
pick_kernel() {
  if [[ -n "${1:-}" ]]; then
    echo "$1"
    return
  fi
  local image v best=""
  for image in /boot/vmlinuz-*; do
    v="${image#/boot/vmlinuz-}"
    [[ -f "/lib/modules/$v/modules.dep" ]] || continue
    if [[ -z "$best" ]] || [[ "$(printf '%s\n%s\n' "$best" "$v" | sort -V | tail -n1)" == "$v" ]]; then
      best="$v"
    fi
  done
  echo "$best"
}

# stage_modules <moddir> <outdir> <name>...: each module, dependencies first,
# decompressed into outdir, its load order in outdir/order. A name that is no
# module is built into the kernel, or absent, which the guest shows.
stage_modules() {
  local moddir="$1" outdir="$2" name rel
  shift 2
  local -A loaded=()
  local order=()
  _stage_module() {  # relpath as modules.dep spells it
    local rel="$1" dep base out
    [[ -n "${loaded[$rel]:-}" ]] && return 0
    loaded[$rel]=1
    for dep in $(grep -E "^${rel//./\\.}:" "$moddir/modules.dep" | cut -d: -f2-); do
      _stage_module "$dep"
    done
    base="$(basename "$rel")"
    out="$outdir/${base%%.ko*}.ko"
    case "$rel" in
      *.ko.xz)  command -v xz >/dev/null || ensure_packages xz-utils ;;
      *.ko.zst) command -v zstd >/dev/null || ensure_packages zstd ;;
    esac
    case "$rel" in
      *.ko.xz)  xz -dc "$moddir/$rel" >"$out" ;;
      *.ko.zst) zstd -qdc "$moddir/$rel" >"$out" ;;
      *.ko.gz)  gzip -dc "$moddir/$rel" >"$out" ;;
      *)        cp "$moddir/$rel" "$out" ;;
    esac
    order+=("$(basename "$out")")
  }
  for name in "$@"; do
    rel="$(grep -E "^([^:]*/)?(${name}|${name//-/_})\.ko(\.(xz|zst|gz))?:" "$moddir/modules.dep" \
      | head -n1 | cut -d: -f1)"
    if [[ -z "$rel" ]]; then
      grep -qE "/(${name}|${name//-/_})\.ko$" "$moddir/modules.builtin" 2>/dev/null \
        || say "warning: module $name not found in $moddir"
      continue
    fi
    _stage_module "$rel"
  done
  printf '%s\n' "${order[@]}" >"$outdir/order"
}

# The accelerator both tiers boot with, chosen once per run by what works:
# a /dev/kvm that exists and is writable may still belong to a nested
# hypervisor that cannot run an ordinary kernel, so KVM is used only when a
# tiny probe guest (the same kernel, an init that prints a marker) boots
# under it within a few seconds (VU_KVM_PROBE_SECONDS, 10 by default).
# VU_QEMU_ACCEL=kvm or tcg forces the choice; VU_KVM_DEVICE names another
# device node to look at (tests).
# Sets GUEST_ACCEL (qemu options) and says which one and why.
choose_accel() {
  local kernel="$1" why
  [[ -n "${GUEST_ACCEL_WHY:-}" ]] && return 0
  case "${VU_QEMU_ACCEL:-auto}" in
    kvm) GUEST_ACCEL=(-accel kvm -cpu host); why="forced by VU_QEMU_ACCEL=kvm" ;;
    tcg) GUEST_ACCEL=(-accel tcg); why="forced by VU_QEMU_ACCEL=tcg" ;;
    auto)
      GUEST_ACCEL=(-accel tcg)
      local limit="${VU_KVM_PROBE_SECONDS:-10}"
      local device="${VU_KVM_DEVICE:-/dev/kvm}"
      if [[ ! -e "$device" ]]; then
        why="no $device"
      elif [[ ! -w "$device" ]]; then
        why="$device is not writable"
      elif probe_boot "$kernel" "$limit" -accel kvm -cpu host; then
        GUEST_ACCEL=(-accel kvm -cpu host)
        why="a probe guest booted under KVM in ${probe_seconds} s"
      else
        why="$device is there but a probe guest printed nothing under it within ${limit} s"
      fi
      ;;
    *) die "VU_QEMU_ACCEL must be auto, kvm or tcg, not ${VU_QEMU_ACCEL}" ;;
  esac
  GUEST_ACCEL_WHY="$why"
  say "accelerator: ${GUEST_ACCEL[1]} (${why})"
}

# probe_boot <kernel> <seconds> <qemu-option>...: boots a guest whose init
# prints a marker and powers off; true when the marker came back in time.
# Sets probe_seconds.
probe_boot() {
  local kernel="$1" limit="$2" dir start
  shift 2
  dir="$(mktemp -d "${TMPDIR:-/tmp}/vu-probe.XXXXXX")"
  mkdir -p "$dir/root/bin" "$dir/root/dev"
  cp /bin/busybox "$dir/root/bin/busybox"
  ln -s busybox "$dir/root/bin/sh"
  cat >"$dir/root/init" <<'EOS'
#!/bin/sh
/bin/busybox mount -t devtmpfs devtmpfs /dev
echo VU-PROBE-BOOTED >/dev/console
/bin/busybox poweroff -f
EOS
  chmod +x "$dir/root/init"
  (cd "$dir/root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$dir/initramfs.gz"
  start=$SECONDS
  timeout --kill-after=2 "$limit" \
    qemu-system-x86_64 "$@" -m 256 -nographic -nodefaults -no-user-config -serial stdio \
      -no-reboot -net none -kernel "$kernel" -initrd "$dir/initramfs.gz" \
      -append "console=ttyS0 panic=-1 rdinit=/init loglevel=1 edd=off mitigations=off" \
      </dev/null >"$dir/console" 2>&1 || true
  probe_seconds=$((SECONDS - start))
  local ok=1
  grep -q VU-PROBE-BOOTED "$dir/console" && ok=0
  rm -rf "$dir"
  return "$ok"
}

# Console text without carriage returns and terminal escapes.
clean_console() {
  sed -u -e 's/\r$//' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1bc//g' -e 's/\x1b\][^\x07]*\x07//g'
}

# boot_guest <log> <timeout-seconds> <kernel> <initramfs> <qemu-option>...:
# boots once, the console on stdout and in <log> without terminal escapes;
# sets qemu_rc (124 when the time ran out) and guest_silent (1 when the
# guest printed nothing for VU_GUEST_SILENCE seconds, 300 by default, and
# was ended early: a guest that hangs does not use up the whole time-out).
boot_guest() {
  local log="$1" limit="$2" kernel="$3" initramfs="$4"
  shift 4
  choose_accel "$kernel"
  local silence="${VU_GUEST_SILENCE:-300}" raw="$log.raw"
  : >"$raw"
  qemu-system-x86_64 "${GUEST_ACCEL[@]}" -nographic -nodefaults -no-user-config -serial stdio \
    -no-reboot -net none "$@" -kernel "$kernel" -initrd "$initramfs" \
    -append "console=ttyS0 panic=-1 rdinit=/init loglevel=4 edd=off mitigations=off 8250.nr_uarts=1" \
    </dev/null >"$raw" 2>&1 &
  local qpid=$!
  tail -n +1 -f --pid="$qpid" "$raw" | clean_console &
  local tpid=$!
  local start=$SECONDS last_change=$SECONDS size last_size=0 ended=""
  guest_silent=0
  while kill -0 "$qpid" 2>/dev/null; do
    sleep 1
    size="$(stat -c %s "$raw")"
    if (( size != last_size )); then last_size=$size; last_change=$SECONDS; fi
    if (( SECONDS - start >= limit )); then ended=timeout; break; fi
    if (( SECONDS - last_change >= silence )); then ended=silent; break; fi
  done
  if [[ -n "$ended" ]]; then
    kill "$qpid" 2>/dev/null || true
    for _ in 1 2 3 4 5; do kill -0 "$qpid" 2>/dev/null || break; sleep 1; done
    kill -9 "$qpid" 2>/dev/null || true
  fi
  set +e
  wait "$qpid"
  qemu_rc=$?
  wait "$tpid"
  set -e
  case "$ended" in
    timeout) qemu_rc=124 ;;
    silent)
      guest_silent=1
      say "the guest printed nothing for ${silence} s (accelerator ${GUEST_ACCEL[1]}): ended early" ;;
  esac
  clean_console <"$raw" >"$log"
  rm -f "$raw"
}

# guest_verdict <log> <test>...: says PASS or FAIL for each; returns 1 when
# any failed, the guest's setup failed, it did not finish, went silent or
# timed out.
guest_verdict() {
  local log="$1" t failed=0
  shift
  (( qemu_rc == 124 || qemu_rc == 137 )) && { say "guest timed out"; failed=1; }
  (( ${guest_silent:-0} == 1 )) && { say "guest went silent"; failed=1; }
  grep -q '^KTEST-SETUP' "$log" && { say "guest setup failed"; failed=1; }
  grep -q '^KTEST-END' "$log" || { say "guest did not finish its tests"; failed=1; }
  for t in "$@"; do
    if grep -qx "KTEST $t PASS rc=0" "$log"; then
      say "PASS $t"
    else
      say "FAIL $t"
      failed=1
    fi
  done
  return "$failed"
}

# --- the guest of the Wine tiers: this machine's root under an overlay --------------

# What the guest needs to mount the shared folders and make the overlay,
# and the HID stack the receiver goes through.
readonly HOST_ROOT_MODULES=(virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev
  virtio_pci netfs fscache 9pnet 9pnet_virtio 9p overlay hid hid-generic uhid)

# make_host_root_guest <kernel-modules-dir> <stage> <layer-tag> <out-tag> <file>...:
# an initramfs at <stage>/initramfs.gz whose init mounts this machine's root
# (9p tag "host", read-only) under a tmpfs overlay, with the 9p share
# <layer-tag> (when not empty) as a read-only layer above it, mounts the 9p
# share <out-tag> (when not empty) writable at /run/out, copies each <file>
# to /run and runs /run/cases.sh (the first file must be it) chrooted there,
# as root. /tmp stays the overlay's: a build under the host's /tmp is seen.
# HOST_ROOT_SHARES then holds the qemu options of the host's root.
make_host_root_guest() {
  local moddir="$1" stage="$2" layer="$3" out="$4" root file lower=/host
  shift 4
  root="$stage/root"
  mkdir -p "$root"/{bin,dev,proc,sys,modules,newroot,host,layer,rw,files}
  cp /bin/busybox "$root/bin/busybox"
  local applet
  for applet in sh mount insmod mkdir cat cp chroot sync poweroff; do
    ln -s busybox "$root/bin/$applet"
  done
  stage_modules "$moddir" "$root/modules" "${HOST_ROOT_MODULES[@]}"
  for file in "$@"; do cp "$file" "$root/files/"; done
  [[ -n "$layer" ]] && lower="/layer:/host"
  {
    cat <<'EOS2'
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
share() {  # tag mountpoint options
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,$3 "$1" "$2" \
    || echo "KTEST-SETUP cannot mount the shared folder $1"
}
share host /host ro,cache=loose
EOS2
    [[ -n "$layer" ]] && echo "share $layer /layer ro,cache=loose"
    cat <<EOS2
mount -t tmpfs tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=$lower,upperdir=/rw/upper,workdir=/rw/work /newroot \\
  || echo "KTEST-SETUP cannot make the overlay"
EOS2
    cat <<'EOS2'
mount -t devtmpfs devtmpfs /newroot/dev
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t tmpfs tmpfs /newroot/run
cp /files/* /newroot/run/
EOS2
    [[ -n "$out" ]] && printf 'mkdir -p /newroot/run/out\nshare %s /newroot/run/out rw,cache=none\n' "$out"
    cat <<'EOS2'
chroot /newroot /bin/bash /run/cases.sh
sync
poweroff -f
EOS2
  } >"$root/init"
  chmod +x "$root/init"
  if (( EUID == 0 )); then mknod -m 600 "$root/dev/console" c 5 1 2>/dev/null || true; fi
  (cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$stage/initramfs.gz"
  HOST_ROOT_SHARES=(-virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap)
}
