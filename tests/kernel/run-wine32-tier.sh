#!/usr/bin/env bash
# Runs the 32-bit Windows build in its own bitness: boots the installed
# Debian kernel under qemu, as the 64-bit Wine tier does (run-wine-tier.sh,
# whose guest and cases it shares: guest-lib.sh, wine-guest.sh), with
# Debian's 32-bit Wine laid over this machine's root (wine32-layer.sh unpacks
# it once, without installing it here). In one boot the guest makes a 32-bit
# Wine prefix, then runs under the 32-bit Wine:
#   - the Win32 back end through Wine's HID stack against
#     vantrel-virtual-receiver: application mode, application mode with a
#     controller's input, boot mode and a whole update, each judged by the
#     commands the receiver recorded (and the update by its flash);
#   - the build's vantrel-update.exe through the same stack: an update of one
#     receiver, judged by its record and flash, list of two, and --all of
#     two refused, touching none (cli-update, cli-list, cli-all, run
#     together when any is asked);
#   - the deliberately altered build (app-altered: its interface-detail record
#     of the 64-bit size), which must fail and reach no receiver;
#   - the whole update through the real dialog in English and in Chinese
#     (dialog-en, dialog-zh) on an X server of the guest, whose screenshots
#     land in <build>/tests/windows/wine32/screenshots/.
#
#   run-wine32-tier.sh <vantrel-virtual-receiver> <windows-x86 build folder>
#
# Exit status: 0 when every case passed, 1 otherwise, 77 (skipped) when this
# host cannot run the tier (no qemu, not a Linux x86_64 host), saying why.
#
# Environment:
#   VU_W32TIER_TIMEOUT  seconds the whole guest may run (3000; it takes about
#                       500 under TCG, 1700 on two busy cores: only a guard,
#                       a guest that hangs is ended by its silence before)
#   VU_W32TIER_CASES    only these cases (names as above, blank-separated)
#   VU_WTIER_KERNEL     kernel version to boot (newest installed by default)
#   VU_WINE32_CACHE     where wine32-layer.sh keeps the unpacked 32-bit Wine
set -euo pipefail

readonly SKIP=77
readonly ALL_CASES=(prefix app app-busy boot update cli-update cli-list cli-all app-altered
  dialog-en dialog-zh)
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"

say() { printf 'wine32-tier: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
# shellcheck source=guest-lib.sh
source "$here/guest-lib.sh"

if [[ "$(uname -s)" != Linux || "$(uname -m)" != x86_64 ]]; then
  say "skipped: the tier needs a Linux x86_64 host ($(uname -s) $(uname -m))"
  exit "$SKIP"
fi
if ! command -v qemu-system-x86_64 >/dev/null; then
  say "skipped: no qemu-system-x86_64 to boot the guest (Debian's qemu-system-x86)"
  exit "$SKIP"
fi
(( $# == 2 )) || die "usage: $0 <vantrel-virtual-receiver> <windows-x86 build folder>"
RECEIVER="$(realpath "$1")" BUILD="$(realpath "$2")"
[[ -x "$RECEIVER" ]] || die "not an executable file: $RECEIVER"
TESTS="$BUILD/tests/windows"
for exe in wine_kernel_tests wine_kernel_tests_altered dialog_update_tests; do
  [[ -f "$TESTS/$exe.exe" ]] || die "no $TESTS/$exe.exe (the windows-x86 build makes it)"
done
CLI_EXE="$BUILD/app/vantrel-update.exe"
[[ -f "$CLI_EXE" ]] || die "no $CLI_EXE (the windows-x86 build makes it)"
objdump -f "$TESTS/wine_kernel_tests.exe" 2>/dev/null | grep -q 'pei-i386' ||
  i686-w64-mingw32-objdump -f "$TESTS/wine_kernel_tests.exe" | grep -q 'pei-i386' ||
  die "$TESTS/wine_kernel_tests.exe is not a 32-bit program"
for tool in cpio gzip /bin/busybox /lib/systemd/systemd-udevd Xvfb; do
  command -v "$tool" >/dev/null || die "missing $tool (scripts/test.sh installs it)"
done
cases=("${ALL_CASES[@]}")
if [[ -n "${VU_W32TIER_CASES:-}" ]]; then read -ra cases <<<"$VU_W32TIER_CASES"; fi

# --- the 32-bit Wine, the kernel and its modules --------------------------------------
LAYER="$("$here/wine32-layer.sh")" || die "cannot make the 32-bit Wine layer"
[[ -x "$LAYER/usr/lib/wine/wine" ]] || die "no 32-bit Wine loader in $LAYER"
say "32-bit Wine from $LAYER"
KVER="$(pick_kernel "${VU_WTIER_KERNEL:-}")"
[[ -n "$KVER" ]] || die "no /boot/vmlinuz-* with matching /lib/modules found"
KIMAGE="/boot/vmlinuz-$KVER" MODDIR="/lib/modules/$KVER"
[[ -r "$KIMAGE" ]] || die "cannot read $KIMAGE"
say "kernel $KVER"

STAGE="$(mktemp -d "${TMPDIR:-/tmp}/vu-w32tier.XXXXXX")"
trap 'rm -rf "$STAGE"' EXIT
OUT="$TESTS/wine32"
rm -rf "$OUT"
mkdir -p "$OUT/screenshots"

# --- the guest ---------------------------------------------------------------------
cat >"$STAGE/cases.sh" <<EOS
WINE=/usr/lib/wine/wine RECEIVER="$RECEIVER" TEST_EXE="$TESTS/wine_kernel_tests.exe"
CLI_EXE="$CLI_EXE"
CASES=" ${cases[*]} "
source /run/wine-guest.sh
guest_start
wanted() { [[ \$CASES == *" \$1 "* ]]; }
echo "KTEST-BEGIN"
# The prefix, made once for every case: in the guest's tmpfs, by the script
# the 64-bit build makes its own with, in the character set it is made in
# there: under the guest's bare C locale the Chinese name of the dialog's
# face would reach the registry mangled, and that face go unreplaced.
export WINEARCH=win32 WINEPREFIX=/tmp/wine32-prefix LANG=C.UTF-8
echo "KTEST-RUN prefix"
# The 32-bit loader and its libraries, before minutes of wineboot.
"\$WINE" --version || echo "wine-tier: the 32-bit Wine does not start"
# Minutes without a word under emulation: the watchdog must hear from it.
( while sleep 60; do echo "wine-tier: making the prefix (\$((\$(date +%s) - guest_started)) s)"; done ) &
ticker=\$!
if "$source_dir/scripts/wine-prefix.sh" "\$WINE" "\$WINEPREFIX" \\
   && [ -f "\$WINEPREFIX/system.reg" ] && grep -q '^#arch=win32' "\$WINEPREFIX/system.reg"; then
  echo "KTEST prefix PASS rc=0"
else
  echo "KTEST prefix FAIL rc=1"
fi
kill \$ticker
echo "wine-tier: prefix done at \$((\$(date +%s) - guest_started)) s"
echo "wine-tier: the prefix's font replacements:"
sed -n '/Fonts.*Replacements/,/^\$/p' "\$WINEPREFIX/user.reg"
/usr/lib/wine/wineserver -p
for c in app app-busy boot update; do
  wanted \$c || continue
  case \$c in
    app) run_case app '*InApplicationMode*' pass --mode app ;;
    app-busy) run_case app-busy '*InApplicationMode*' pass --mode app --controller-input 3 ;;
    boot) run_case boot '*InBootMode*' pass --mode boot ;;
    update) run_case update '*WholeUpdate*' pass --mode app ;;
  esac
done
if wanted cli-update || wanted cli-list || wanted cli-all; then run_cli_cases; fi
if wanted app-altered; then
  TEST_EXE="$TESTS/wine_kernel_tests_altered.exe" \\
    run_case app-altered '*InApplicationMode*' fail --mode app
fi
# The dialog on an X server of the guest's own.
if wanted dialog-en || wanted dialog-zh; then
  Xvfb :7 -screen 0 1024x768x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
  for _ in \$(seq 100); do [ -e /tmp/.X11-unix/X7 ] && break; sleep 0.1; done
fi
for lang in en zh; do
  wanted dialog-\$lang || continue
  locale=en_US.UTF-8
  [ \$lang = zh ] && locale=zh_CN.UTF-8
  echo "KTEST-RUN dialog-\$lang"
  # A Wine session of its own per language, as a user would start the
  # program: nothing of the other run (its desktop, its locale) carried over.
  /usr/lib/wine/wineserver -k 2>/dev/null
  /usr/lib/wine/wineserver -w 2>/dev/null
  # Into a file, as the back end's cases, but shown as it grows: each test
  # takes a minute or more under emulation, and the watchdog must hear of it.
  # The kill only ends a hang: a language takes five minutes on two busy
  # cores, and a step that never comes is named after minutes by the test.
  : >/tmp/out
  DISPLAY=:7 LANG=\$locale LC_ALL=\$locale timeout -s KILL 1500 "\$WINE" \\
    "$TESTS/dialog_update_tests.exe" --gtest_color=no --lang=\$lang \\
    --shots=Z:/run/out/screenshots >/tmp/out 2>&1 &
  program=\$!
  tail -n +1 -f --pid=\$program /tmp/out
  wait \$program
  rc=\$?
  echo
  if [ \$rc -eq 0 ]; then echo "KTEST dialog-\$lang PASS rc=0"; else echo "KTEST dialog-\$lang FAIL rc=\$rc"; fi
  echo "wine-tier: dialog-\$lang done at \$((\$(date +%s) - guest_started)) s"
done
echo "KTEST-END"
/usr/lib/wine/wineserver -k
EOS
make_host_root_guest "$MODDIR" "$STAGE" wine32 out "$STAGE/cases.sh" "$here/wine-guest.sh"

# --- boot ----------------------------------------------------------------------------
LOG="$OUT/console.log"
boot_guest "$LOG" "${VU_W32TIER_TIMEOUT:-3000}" "$KIMAGE" "$STAGE/initramfs.gz" -m 2048 -smp 2 \
  "${HOST_ROOT_SHARES[@]}" \
  -virtfs "local,path=$LAYER,mount_tag=wine32,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$OUT,mount_tag=out,security_model=none"

# --- verdict -------------------------------------------------------------------------
say "console log: $LOG; screenshots: $OUT/screenshots"
guest_verdict "$LOG" "${cases[@]}"
