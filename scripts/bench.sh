#!/usr/bin/env bash
# Builds the benchmarks in the release configuration, runs every one and
# writes docs/performance.md: each figure beside its goal, with the machine's
# core count, the date and the commit.
#
#   scripts/bench.sh            all benchmarks, then the report
#   scripts/bench.sh --kernel   first the kernel-level tier (debug build, qemu),
#                               whose log gives the kernel figure
#   scripts/bench.sh --quick    each benchmark once, its smallest pass, no report
#                               (what scripts/test.sh runs so that none rots)
#   scripts/bench.sh --many     only figure 8 (several receivers at once), its
#                               section of docs/performance.md replaced
#   scripts/bench.sh --recorded only figure 9 (the whole update beside the
#                               receiver's own time), its section replaced
#   scripts/bench.sh --web      only the web page's section (and the notes
#                               after it) written anew from the figures of
#                               the web page's test (`ctest --preset web`)
#
# The kernel figure comes from the log of the last kernel-tier run
# (build/default/tests/kernel/kernel-tier.log) when there is one. To see where
# a figure's time goes, run build/bench/bench/vu_bench with VU_BENCH_TRACE=1
# (and --benchmark_filter): the trace and the long stalls, timed, on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
kernel=0
many=0
recorded=0
web=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --kernel) kernel=1 ;;
    --many) many=1 ;;
    --recorded) recorded=1 ;;
    --web) web=1 ;;
    *) echo "usage: $0 [--quick | --kernel | --many | --recorded | --web]" >&2; exit 2 ;;
  esac
done

"$(dirname "$0")/deps.sh" build-essential cmake ninja-build pkg-config libbenchmark-dev \
  libudev-dev qt6-base-dev qt6-svg-dev git

jobs=$(nproc)
kernel_log=build/default/tests/kernel/kernel-tier.log
if (( kernel )); then
  "$(dirname "$0")/deps.sh" libgtest-dev libgmock-dev qemu-system-x86 linux-image-amd64 \
    busybox-static cpio
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs"
  ctest --preset default -R '^kernel_tier$' || echo "bench: the kernel tier failed" >&2
fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" --target vu_bench
bench=build/bench/bench/vu_bench

if (( quick )); then
  exec "$bench" --quick
fi

# The web page's figures, written by its test in headless Chromium.
web_figures=build/web/web-test/web-figures.json
if (( web )); then
  [[ -f "$web_figures" ]] || { echo "bench: no $web_figures: run ctest --preset web first" >&2; exit 1; }
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  "$bench" --web-only --report docs/performance.md --web-figures "$web_figures" \
    --history bench/notes.md --commit "$commit"
  echo "bench: wrote the web page's section into docs/performance.md"
  exit 0
fi

# The shipped Windows program, for its size (figure 7), when the cross
# compiler is there.
windows_program=
if command -v i686-w64-mingw32-g++-posix >/dev/null; then
  cmake --preset windows-x86 >/dev/null
  cmake --build --preset windows-x86 -j "$jobs" --target update
  windows_program=build/windows-x86/app/update.exe
fi

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if ! git diff --quiet HEAD -- . ':(exclude)docs/performance.md' 2>/dev/null; then
  commit="$commit with uncommitted changes"
fi
if (( many )); then
  "$bench" --many-only --report docs/performance.md --commit "$commit"
  echo "bench: wrote figure 8 into docs/performance.md"
  exit 0
fi
if (( recorded )); then
  "$bench" --recorded-only --report docs/performance.md --commit "$commit"
  echo "bench: wrote figure 9 into docs/performance.md"
  exit 0
fi
args=(--report docs/performance.md --commit "$commit" --history bench/notes.md)
[[ -f "$kernel_log" ]] && args+=(--kernel-log "$kernel_log")
[[ -n "$windows_program" ]] && args+=(--windows-program "$windows_program")
[[ -f "$web_figures" ]] && args+=(--web-figures "$web_figures")
"$bench" "${args[@]}"
echo "bench: wrote docs/performance.md"
