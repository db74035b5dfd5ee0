#!/usr/bin/env bash
# Makes the recordings of tests/data/recordings/ from the simulated receiver
# (tests/replay/make_recordings.cpp), with the firmware file they write.
# They are made only by this script, never edited by hand: a change of the
# update that alters what is sent fails their replays until they are made
# again here and the difference is reviewed.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target make_recordings
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt | head -n 1)
out=tests/data/recordings
rm -f "$out"/*.jsonl "$out"/receiver.dat
mkdir -p "$out"
build/default/tests/replay/make_recordings "$out" "${version:-0}"
ls -l "$out"
