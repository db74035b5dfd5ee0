#!/usr/bin/env bash
# Builds the updater and shows an update on the simulated receiver. With a
# display ($DISPLAY or $WAYLAND_DISPLAY) it opens the dialog: press "USB
# Update", choose receiver_v2.15.dat (made in build/release/demo/) and
# confirm. Without one it runs the whole update through the dialog on the
# terminal, showing every control change, message box and trace line.
# Arguments go to the terminal demo ("zh" shows the Chinese (PRC) texts).
# "web" builds the web page instead, serves it on localhost and prints the
# address of its demo on the simulated receiver (and of the page itself).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = web ]; then
  "$(dirname "$0")/deps.sh" cmake ninja-build emscripten nodejs python3 librsvg2-bin
  export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
  cmake --preset web >/dev/null
  cmake --build --preset web -j "$(nproc)" --target vantrel-update-web receiver-sim vu_web_offline
  port=${2:-8080}
  echo "Open in Chrome, Edge or Opera:"
  echo "  http://localhost:$port/?sim   the update on a simulated receiver"
  echo "  http://localhost:$port/       the receiver plugged into this computer"
  echo "(Ctrl-C stops the server.)"
  exec "$(dirname "$0")/serve-web.sh" --port "$port" --quiet
fi

"$(dirname "$0")/deps.sh" build-essential cmake ninja-build pkg-config libudev-dev \
  qt6-base-dev qt6-qpa-plugins qt6-svg-dev qt6-translations-l10n fonts-wqy-microhei nlohmann-json3-dev

cmake --preset release >/dev/null
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  cmake --build --preset release -j "$(nproc)" --target vantrel-update-gui
  # A firmware file for the simulated receiver (product 0x600A, zone at
  # 0x4000): version 2.15, an image of 0x6000 bytes.
  demo=build/release/demo
  mkdir -p "$demo"
  {
    printf '\xd7\x00\x00\x00' # version 2.15, release
    printf '\x00\x00\x00\x00' # reserved
    printf '\x00\x60\x00\x00' # image_end 0x6000
    printf '\x0a\x60\x00\x00' # firmware_type 0x600A
    head -c 12 /dev/zero      # reserved
    head -c 24576 /dev/urandom
  } >"$demo/receiver_v2.15.dat"
  echo "The dialog opens on a simulated receiver: press \"USB Update\", choose"
  echo "receiver_v2.15.dat and confirm. Close the dialog to end."
  # The file dialog opens in the current directory.
  cd "$demo"
  exec ../app/vantrel-update-gui --sim
fi
cmake --build --preset release -j "$(nproc)" --target vantrel-update-demo vantrel-update
exec build/release/app/vantrel-update-demo "$@"
