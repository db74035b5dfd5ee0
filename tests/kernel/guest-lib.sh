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

# boot_guest <log> <timeout-seconds> <kernel> <initramfs> <qemu-option>...:
# boots once, the console on stdout and in <log> without terminal escapes;
# sets qemu_rc (124 or 137 when the time ran out).
boot_guest() {
  local log="$1" limit="$2" kernel="$3" initramfs="$4"
  shift 4
  local accel=(-accel tcg)
  if [[ -w /dev/kvm ]]; then accel=(-accel kvm -cpu host); fi
  set +e
  timeout --kill-after=10 "$limit" \
    qemu-system-x86_64 "${accel[@]}" -nographic -nodefaults -no-user-config -serial stdio \
      -no-reboot -net none "$@" -kernel "$kernel" -initrd "$initramfs" \
      -append "console=ttyS0 panic=-1 rdinit=/init loglevel=4 edd=off mitigations=off 8250.nr_uarts=1" \
      </dev/null 2>&1 | sed -u -e 's/\r$//' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1bc//g' \
        -e 's/\x1b\][^\x07]*\x07//g' | tee "$log"
  qemu_rc=${PIPESTATUS[0]}
  set -e
}

# guest_verdict <log> <test>...: says PASS or FAIL for each; returns 1 when
# any failed, the guest's setup failed, it did not finish or timed out.
guest_verdict() {
  local log="$1" t failed=0
  shift
  (( qemu_rc == 124 || qemu_rc == 137 )) && { say "guest timed out"; failed=1; }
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
