# The desktop program's dialog (Qt on the offscreen platform, hidraw, udev,
# the lock files) with two receivers in application mode, run in the wine64
# tier's guest: the user of tests/qt/qt_kernel_dialog_test.cpp clicks the
# button once (qt-one-click), or clicks again while the receiver is
# switched (qt-clicks-while-switching), chooses the file, confirms and sees
# the update to its end. Each case is judged by both receivers' records, in
# order: the receiver the window showed is switched once, erased once,
# written, restarted once, and its flash holds the image; the other is sent
# nothing but its queries.
#
# Sourced by the tier's cases script after wine-guest.sh, whose receivers
# (start_receivers, stop_receivers) and whose check of an update
# (check_updated) it takes. The caller sets
#   QT_DIALOG_TEST  the test program (qt_kernel_tests)
#   MAKE_DAT        tests/common's make_dat, which writes the firmware file

# A small image, under emulation: 4096 bytes, the least the receiver's CRC
# check takes, in 90 blocks.
readonly QT_DIALOG_IMAGE_BYTES=4096

# record_counts <record>: "switched S, erased E, B blocks, restarted R".
record_counts() {
  awk '$1 == "app" && $2 == 12 { s++ } $1 == "boot" && $2 == 4 { e++ }
       $1 == "boot" && $2 == 3 { b++ } $1 == "boot" && $2 == 7 { r++ }
       END { printf "switched %d, erased %d, %d blocks, restarted %d\n", s, e, b, r }' "$1"
}

# judge_two_receivers <program-output> <image> <files> <work-folder>: the
# case's verdict from the program's output and each receiver's files
# <files>-<k>.{ready,record,zone,log} (k = 1, 2); prints each receiver's
# commands and every fault found; false when one was.
judge_two_receivers() {
  local out=$1 image=$2 files=$3 work=$4 fault=0 shown k shown_k=0 node
  # The receiver the window showed at the first click, by its first node.
  shown=$(sed -n 's/^qt-dialog: +[0-9.]* the window shows //p' "$out" | head -n 1)
  for k in 1 2; do
    node=$(head -n 1 "$files-$k.ready" 2>/dev/null)
    [ -n "$shown" ] && [ "$node" = "$shown" ] && shown_k=$k
    if [ -f "$files-$k.record" ]; then
      # Where the receiver was left: its mode when it last came on the bus.
      echo "qt-dialog: receiver $k (first $node): $(record_counts "$files-$k.record");" \
        "last on the bus in $(sed -n 's/.*on the bus as [^ ]* ([^,]*, \(.*\))$/\1/p' \
          "$files-$k.log" | tail -n 1)"
    else
      echo "qt-dialog: receiver $k (first $node) left no record"; fault=1
    fi
  done
  if [ $shown_k = 0 ]; then
    echo "qt-dialog: the window showed neither receiver (\"$shown\")"; fault=1
  else
    # A click before the receiver has left asks it again, in application
    # mode: the same switch, not a second one.
    awk '!(switched && !booted && $1 == "app")
         $1 == "app" && $2 == 12 { switched = 1 }
         $1 == "boot" { booted = 1 }' "$files-$shown_k.record" >"$work/record-shown"
    check_updated "receiver $shown_k, the one the window showed" "$work/record-shown" \
      "$files-$shown_k.zone" "$image" || fault=1
    k=$((3 - shown_k))
    if [ -f "$files-$k.record" ] &&
         awk '$1 != "app" || $2 != 257 { found = 1 } END { exit !found }' "$files-$k.record"; then
      echo "qt-dialog: receiver $k, the other one, was sent more than its queries:"
      awk '$1 != "app" || $2 != 257' "$files-$k.record" | uniq -c | head -n 10
      fault=1
    fi
  fi
  return $fault
}

# run_qt_dialog_case <name> <gtest-filter>: prints KTEST <name> PASS|FAIL.
run_qt_dialog_case() {
  local name=$1 filter=$2 dir=/tmp/qt-dialog ok=1 rc
  echo "KTEST-RUN $name"
  rm -rf "$dir"
  mkdir -m 700 "$dir"
  if [ ! -x "$QT_DIALOG_TEST" ] || [ ! -x "$MAKE_DAT" ]; then
    echo "qt-dialog: no $QT_DIALOG_TEST or $MAKE_DAT (the default build makes both where Qt 6 is)"
    echo "KTEST $name FAIL rc=127"
    return
  fi
  # Version 2.15 for the receivers' product, its image in their zone.
  "$MAKE_DAT" "$dir/receiver.dat" 0xD7 0x6011 0x4000 "$QT_DIALOG_IMAGE_BYTES"
  tail -c "$QT_DIALOG_IMAGE_BYTES" "$dir/receiver.dat" >"$dir/image"

  # The lock folder that a booted system makes (tmpfiles.d): without it the
  # dialog takes no lock, and updates no receiver.
  mkdir -p /run/lock && chmod 1777 /run/lock
  start_receivers 2
  QT_QPA_PLATFORM=offscreen VU_QT_FIRMWARE="$dir/receiver.dat" VU_QT_TRACE="$dir/trace" \
    XDG_RUNTIME_DIR="$dir" timeout -s KILL 400 "$QT_DIALOG_TEST" --gtest_color=no \
    "--gtest_filter=$filter" >"$dir/out" 2>&1
  rc=$?
  stop_receivers
  cat "$dir/out"
  [ $rc = 0 ] || { echo "qt-dialog: the test program ended with $rc"; ok=0; }

  judge_two_receivers "$dir/out" "$dir/image" /tmp/cli "$dir" || ok=0
  # Which receiver the dialog took at each search, and each switch it sent.
  if [ $ok = 0 ] && [ -f "$dir/trace" ]; then
    echo "qt-dialog: the dialog's searches and switches, in order:"
    grep -E '^m_DevicePath:|^04 0C ' "$dir/trace" | uniq -c
  fi
  if [ $ok = 1 ]; then echo "KTEST $name PASS rc=0"; else echo "KTEST $name FAIL rc=$rc"; fi
  echo "wine-tier: $name done at $(($(date +%s) - guest_started)) s"
}

# The two cases, each with two receivers of its own.
run_qt_dialog_cases() {
  run_qt_dialog_case qt-one-click '*OneClick*'
  run_qt_dialog_case qt-clicks-while-switching '*ClicksWhileTheReceiverIsSwitched*'
}
