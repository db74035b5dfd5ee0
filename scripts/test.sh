#!/usr/bin/env bash
# Runs every test: the suite in a debug build, again under AddressSanitizer
# with UndefinedBehaviorSanitizer, again under ThreadSanitizer, and the
# kernel-level tier (a real Linux kernel under qemu, in the debug build).
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh" build-essential cmake ninja-build pkg-config \
  libgtest-dev libgmock-dev libbenchmark-dev libudev-dev \
  qemu-system-x86 linux-image-amd64 busybox-static cpio \
  qt6-base-dev qt6-qpa-plugins xvfb xauth fonts-wqy-microhei

jobs=$(nproc)
status=0
for preset in default asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # The kernel tier runs once, in the plain build.
  exclude=()
  [ "$preset" != default ] && exclude=(-LE kernel)
  ctest --preset "$preset" -j "$jobs" "${exclude[@]}" || status=1
done
exit $status
