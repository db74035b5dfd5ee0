#!/usr/bin/env bash
# Runs every test: the suite in a debug build, again under AddressSanitizer
# with UndefinedBehaviorSanitizer, again under ThreadSanitizer, and the
# kernel-level tier (a real Linux kernel under qemu, in the debug build);
# then the Windows builds: the 32-bit update.exe (built and checked) and the
# 64-bit program with the test suite, run under wine64, and its HID back end
# once more under wine64 inside a qemu guest against a real kernel's device;
# the 32-bit build's back end and dialog under 32-bit Wine in such a guest;
# then the web page (WebAssembly) under node and in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh" build-essential cmake ninja-build pkg-config \
  libgtest-dev libgmock-dev libbenchmark-dev libudev-dev \
  qemu-system-x86 linux-image-amd64 busybox-static cpio udev \
  qt6-base-dev qt6-qpa-plugins qt6-svg-dev qt6-translations-l10n xvfb xauth fonts-wqy-microhei locales \
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64 googletest wine64 \
  nlohmann-json3-dev gettext dpkg-dev lintian devscripts man-db bash-completion \
  clang libclang-rt-14-dev desktop-file-utils appstream python3-jsonschema tmux \
  libsystemd-dev python3-dbusmock dbus msitools wixl ansible-core openssh-server

jobs=$(nproc)
status=0
for preset in default asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # The kernel tier and the screenshots run once, in the plain build.
  exclude=()
  [ "$preset" != default ] && exclude=(-LE 'kernel|screenshots')
  ctest --preset "$preset" -j "$jobs" "${exclude[@]}" || status=1
done
for preset in windows-x86 windows-x64; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" || status=1
done
echo "=== windows-x64 on a real kernel ==="
# The 64-bit build's HID back end under wine64 in a qemu guest, against the
# debug build's virtual receiver (77: this host cannot boot the guest).
wine_tier=0
tests/kernel/run-wine-tier.sh build/default/platform/linux/vantrel-virtual-receiver \
  build/windows-x64/tests/windows/wine_kernel_tests.exe build/windows-x64/wineprefix \
  || wine_tier=$?
[ "$wine_tier" = 0 ] || [ "$wine_tier" = 77 ] || status=1
echo "=== windows-x86 on a real kernel ==="
# The 32-bit build in its own bitness: Debian's 32-bit Wine, unpacked once
# into a cache outside the clone (never installed here), laid over this
# machine's root in a qemu guest; the back end against the debug build's
# virtual receiver, an altered build that must fail, and the dialog in
# English and in Chinese (77: this host cannot boot the guest).
wine32_tier=0
tests/kernel/run-wine32-tier.sh build/default/platform/linux/vantrel-virtual-receiver \
  build/windows-x86 || wine32_tier=$?
[ "$wine32_tier" = 0 ] || [ "$wine32_tier" = 77 ] || status=1
echo "=== web ==="
# Debian's emscripten and Chromium; emscripten's tools find their node
# modules through NODE_PATH when node is not Debian's own.
"$(dirname "$0")/deps.sh" emscripten chromium nodejs python3 fonts-wqy-microhei librsvg2-bin brotli
# npm for the accessibility checker: Debian's, unless the node installed
# already brings its own (a node not from Debian conflicts with Debian's npm).
command -v npm >/dev/null || "$(dirname "$0")/deps.sh" npm
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
cmake --preset web >/dev/null
cmake --build --preset web -j "$jobs"
ctest --preset web || status=1
echo "=== fuzz ==="
# Each fuzz target over its seeds and a bounded number of new inputs.
"$(dirname "$0")/fuzz.sh" --runs 2000 || status=1
# The benchmarks: built in the release configuration and each run once, its
# smallest pass, so that none rots; their figures are not checked here.
echo "=== bench ==="
"$(dirname "$0")/bench.sh" --quick || status=1
exit $status
