#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each for a given time,
# starting from its seed corpus in tests/fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS]       each target for SECONDS (default 300)
#   scripts/fuzz.sh --runs N        each target for N inputs (the test command)
#
# New inputs go to build/fuzz/corpus/<target>/ (the seeds are only read);
# a crash leaves its input in build/fuzz/ and ends with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=(-max_total_time="${1:-300}")
if [ "${1:-}" = "--runs" ]; then limit=(-runs="${2:?--runs needs a count}"); fi

targets=(fuzz_firmware_file fuzz_replies fuzz_report_descriptor fuzz_cli_args fuzz_file_names
  fuzz_recording)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"
status=0
for t in "${targets[@]}"; do
  echo "=== $t ==="
  mkdir -p "build/fuzz/corpus/$t"
  (cd build/fuzz && "./tests/fuzz/$t" "${limit[@]}" -print_final_stats=0 \
      "corpus/$t" "../../tests/fuzz/corpus/$t" 2>&1 | tail -n 3) || status=1
done
exit $status
