#!/usr/bin/env bash
# The X display that the Windows tests' windows appear on (Wine draws
# through X): one Xvfb for the whole ctest run, started by a setup test and
# stopped by a cleanup test. Large enough for the desktop of the prefix at
# 192 DPI.
#   display.sh start NUMBER STATEDIR     starts Xvfb :NUMBER unless it runs
#   display.sh stop NUMBER STATEDIR      stops the Xvfb this script started
set -euo pipefail
what=$1 number=$2 state=$3
mkdir -p "$state"
pidfile=$state/xvfb.pid
case $what in
  start)
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then exit 0; fi
    lock=/tmp/.X$number-lock
    if [ -e "$lock" ] && ! kill -0 "$(tr -dc 0-9 <"$lock")" 2>/dev/null; then
      # Left behind by an X server that is gone.
      rm -f "$lock" "/tmp/.X11-unix/X$number"
    fi
    if [ -e "/tmp/.X11-unix/X$number" ] || [ -e "$lock" ]; then
      echo "display :$number is taken by another X server"; exit 1
    fi
    Xvfb ":$number" -screen 0 1920x1440x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 100); do
      [ -e "/tmp/.X11-unix/X$number" ] && exit 0
      sleep 0.1
    done
    echo "Xvfb :$number did not start"; cat "$state/xvfb.log"; exit 1
    ;;
  stop)
    if [ -f "$pidfile" ]; then
      kill "$(cat "$pidfile")" 2>/dev/null || true
      rm -f "$pidfile"
    fi
    ;;
esac
