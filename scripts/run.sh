#!/usr/bin/env bash
# Builds the updater and runs the whole update through the dialog on the
# simulated receiver, showing every control change, message box and trace
# line. Arguments go to the demo ("zh" shows the Chinese (PRC) texts).
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh" build-essential cmake ninja-build pkg-config libudev-dev

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vantrel-update-demo vantrel-update
exec build/release/app/vantrel-update-demo "$@"
