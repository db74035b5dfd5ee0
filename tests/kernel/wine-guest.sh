# What both Wine tiers run inside their guest, sourced by the cases script
# each tier writes: the services Wine's HID stack needs, and one case at a
# time against a receiver of its own, judged by what the receiver recorded.
# Runs as root in the host's file system under the overlay. The caller sets
#   WINE         the Wine loader (wine64, or the 32-bit wine)
#   RECEIVER     vantrel-virtual-receiver
#   TEST_EXE     the Windows test program (wine_kernel_test.cpp)
# and exports WINEPREFIX.

export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY=

guest_start() {
  /lib/systemd/systemd-udevd --daemon >/dev/null 2>&1 || echo "KTEST-SETUP udevd did not start"
  udevadm trigger --action=add >/dev/null 2>&1
  udevadm settle -t 60 >/dev/null 2>&1
  # The host's Wine and X sockets under /tmp mean nothing here.
  rm -rf /tmp/.wine-* /tmp/.X11-unix /tmp/.X*-lock
  guest_started=$(date +%s)
}

# The receiver the tests start: a product and versions of its own, so that
# a default never passes for what was asked.
WINE_RECEIVER_ARGS=(--product 0x6011 --version 0xD2 --next-version 0xD7 --zone-addr 0x4000
  --zone-size 0x3000)
# The image the update case writes (wine_kernel_test.cpp): 5000 bytes in
# blocks of 46.
readonly UPDATE_IMAGE_BYTES=5000 BLOCK_BYTES=46

# expected_record <case>: the commands the receiver must have been sent, in
# order, each once (a command asked again in a row counts once), as
# "mode code address length"; empty for a case that must reach no receiver.
expected_record() {
  local at
  case $1 in
    app|app-busy) echo "app 257 0 8" ;;
    boot) echo "boot 8 0 2" ;;
    update)
      printf '%s\n' "app 257 0 8" "app 12 0 0" "boot 8 0 2" "boot 193 0 0" "boot 4 0 0"
      for ((at = 0; at < UPDATE_IMAGE_BYTES; at += BLOCK_BYTES)); do
        echo "boot 3 $at $((UPDATE_IMAGE_BYTES - at < BLOCK_BYTES ? UPDATE_IMAGE_BYTES - at : BLOCK_BYTES))"
      done
      printf '%s\n' "boot 194 0 0" "boot 195 0 20" "boot 7 0 0" "app 257 0 8"
      ;;
    *) ;;
  esac
}

# check_record <case> <record-file>: the receiver's record against the case's
# commands; prints the first difference.
check_record() {
  local name=$1 record=$2
  [ -f "$record" ] || { echo "wine-tier: the receiver left no record"; return 1; }
  # The length's low 16 bits: a boot command checked by CRC carries it in the
  # high ones.
  awk '{ $4 = $4 % 65536; print }' "$record" | uniq >"${TMPDIR:-/tmp}/record.got"
  expected_record "$name" >"${TMPDIR:-/tmp}/record.want"
  if ! diff "${TMPDIR:-/tmp}/record.got" "${TMPDIR:-/tmp}/record.want" >"${TMPDIR:-/tmp}/record.diff"; then
    echo "wine-tier: the receiver's record differs from the case's commands (< record, > expected):"
    head -n 20 "${TMPDIR:-/tmp}/record.diff"
    return 1
  fi
  echo "wine-tier: the receiver's record: $(wc -l <"$record") commands, as expected"
}

# run_case <name> <gtest-filter> <pass|fail> <receiver-option>...: the test
# program against a receiver of its own; "fail" when the program must fail
# (an altered build). Prints KTEST <name> PASS|FAIL.
#
# Under emulation Wine's device list now and then misses a receiver that
# came back on the bus (seen once after the restart at the update's end):
# the program then waits out its minute for a device that the kernel has
# and Wine never lists. Such a case runs once more, and says so; a receiver
# that did not come back, or one that Wine listed, fails at once.
run_case() {
  local name=$1 expect=$3
  run_case_once "$@"
  if [ $case_ok = 0 ] && [ "$expect" = pass ] && wine_missed_receiver /tmp/receiver.log /tmp/out; then
    echo "KTEST-RETRY $name: the receiver was back on the bus and Wine no longer listed it"
    run_case_once "$@"
  fi
  if [ $case_ok = 1 ]; then echo "KTEST $name PASS rc=0"; else echo "KTEST $name FAIL rc=$case_rc"; fi
  echo "wine-tier: $name done at $(($(date +%s) - guest_started)) s"
}

# wine_missed_receiver <receiver-log> <program-output>: the receiver was on
# the bus when the program ended, and in the program's last search for it
# Wine listed no device of its vendor.
wine_missed_receiver() {
  [ "$(grep -E 'on the bus as|left the bus' "$1" | tail -n 1 | grep -c 'on the bus as')" = 1 ] \
    && awk '/VendorID------>:3a7c/ { listed = NR } /My Device not detected/ { missed = NR }
            END { exit !(missed > listed) }' "$2"
}

run_case_once() {
  local name=$1 filter=$2 expect=$3 rc ok=1
  shift 3
  echo "KTEST-RUN $name"
  rm -f /tmp/ready /tmp/zone /tmp/image /tmp/record /tmp/receiver.log
  "$RECEIVER" "${WINE_RECEIVER_ARGS[@]}" --ready-file /tmp/ready --dump-zone /tmp/zone \
    --record /tmp/record "$@" 2>/tmp/receiver.log &
  local receiver=$!
  for _ in $(seq 600); do [ -s /tmp/ready ] && break; sleep 0.1; done
  # Into a file: on a terminal Wine's console draws with escape sequences,
  # and a pipe stays open in the Wine services that outlive the program.
  VU_WINE_RECEIVER=${name%%-altered*} VU_WINE_IMAGE=Z:/tmp/image timeout -s KILL 300 \
    "$WINE" "$TEST_EXE" --gtest_color=no "--gtest_filter=$filter" >/tmp/out 2>&1
  rc=$?
  # Stopped, the receiver writes its flash and its record.
  kill -TERM $receiver 2>/dev/null
  timeout 60 tail --pid=$receiver -f /dev/null || kill -KILL $receiver 2>/dev/null
  wait $receiver
  # The receiver's own words (its comings and goings), then the program's.
  cat /tmp/receiver.log /tmp/out
  if [ "$expect" = pass ]; then
    [ $rc -eq 0 ] || ok=0
    if [ $ok = 1 ]; then check_record "$name" /tmp/record || ok=0; fi
    # An image the program wrote must be what the flash begins with.
    if [ $ok = 1 ] && [ "$name" = update ]; then
      if [ "$(stat -c %s /tmp/zone 2>/dev/null)" != $((0x3000)) ]; then
        echo "wine-tier: the receiver left no whole zone"; ok=0
      elif ! cmp -n "$(stat -c %s /tmp/image)" /tmp/image /tmp/zone; then
        echo "wine-tier: the flash does not hold the image"; ok=0
      fi
    fi
  else
    # The altered program must fail, having sent the receiver nothing.
    if [ $rc -eq 0 ]; then
      echo "wine-tier: the altered program passed"; ok=0
    elif ! grep -q "Failure" /tmp/out; then
      echo "wine-tier: the altered program ended (rc=$rc) without a test failure"; ok=0
    else
      check_record "$name" /tmp/record || ok=0
    fi
  fi
  echo
  case_ok=$ok case_rc=$rc
}

# run_play_case <name> <gtest-filter> <recording>: the test program against
# the recording played as the receiver; judged by the receiver's verdict
# (tests/data/recordings holds the recording's firmware file too). Prints
# KTEST <name> PASS|FAIL. A case whose receiver Wine stopped listing runs
# once more, as run_case does.
run_play_case() {
  local name=$1
  run_play_case_once "$@"
  # The command line in the program says so in its own words.
  if [ $case_ok = 0 ] && [ "$(grep -E 'on the bus as|left the bus' /tmp/receiver.log | tail -n 1 \
      | grep -c 'on the bus as')" = 1 ] && grep -q 'did not come back' /tmp/out; then
    echo "KTEST-RETRY $name: the receiver was back on the bus and Wine no longer listed it"
    run_play_case_once "$@"
  fi
  if [ $case_ok = 1 ]; then echo "KTEST $name PASS rc=0"; else echo "KTEST $name FAIL rc=$case_rc"; fi
  echo "wine-tier: $name done at $(($(date +%s) - guest_started)) s"
}

run_play_case_once() {
  local name=$1 filter=$2 recording=$3 rc played ok=1
  echo "KTEST-RUN $name"
  rm -f /tmp/ready /tmp/verdict /tmp/receiver.log
  "$RECEIVER" --play "$recording" --ready-file /tmp/ready --verdict /tmp/verdict \
    2>/tmp/receiver.log &
  local receiver=$!
  for _ in $(seq 600); do [ -s /tmp/ready ] && break; sleep 0.1; done
  VU_WINE_RECEIVER=$name VU_WINE_FIRMWARE="Z:$(dirname "$recording")/receiver.dat" \
    timeout -s KILL 300 "$WINE" "$TEST_EXE" --gtest_color=no "--gtest_filter=$filter" >/tmp/out 2>&1
  rc=$?
  # Wine's HID driver holds the device open: stopped, the receiver gives
  # its verdict on what it was sent.
  kill -TERM $receiver 2>/dev/null
  timeout 60 tail --pid=$receiver -f /dev/null || kill -KILL $receiver 2>/dev/null
  wait $receiver
  played=$?
  cat /tmp/receiver.log /tmp/out
  [ $rc -eq 0 ] || ok=0
  if [ "$played" != 0 ] || [ "$(head -n 1 /tmp/verdict 2>/dev/null)" != "as recorded" ]; then
    echo "wine-tier: the played receiver ended with $played:"
    cat /tmp/verdict 2>/dev/null
    ok=0
  fi
  echo
  case_ok=$ok case_rc=$rc
}

# The four cases of the Win32 back end on a real device.
run_back_end_cases() {
  if [ -z "${VU_WTIER_UPDATE_ONLY:-}" ]; then
    run_case app '*InApplicationMode*' pass --mode app
    # A controller in use: its input queues up before the query.
    run_case app-busy '*InApplicationMode*' pass --mode app --controller-input 3
    run_case boot '*InBootMode*' pass --mode boot
  fi
  run_case update '*WholeUpdate*' pass --mode app
}

# --- vantrel-update.exe, the command line, against receivers of its own -----------------
# Each Wine start costs many seconds under emulation: three runs in all, list
# and --all against the same two receivers.

# start_receivers <n>: n receivers in application mode on ports of their
# own, each with its record and its flash in /tmp/cli-<k>.*.
start_receivers() {
  local k
  cli_receivers=()
  for ((k = 1; k <= $1; k++)); do
    rm -f /tmp/cli-$k.*
    "$RECEIVER" "${WINE_RECEIVER_ARGS[@]}" --mode app --phys "usb-vu-tier-$k/input0" \
      --ready-file /tmp/cli-$k.ready --dump-zone /tmp/cli-$k.zone --record /tmp/cli-$k.record \
      2>/tmp/cli-$k.log &
    cli_receivers+=($!)
  done
  for ((k = 1; k <= $1; k++)); do
    for _ in $(seq 600); do [ -s /tmp/cli-$k.ready ] && break; sleep 0.1; done
  done
}

# stop_receivers: stopped, each receiver writes its flash and its record.
stop_receivers() {
  local pid k=0
  for pid in "${cli_receivers[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${cli_receivers[@]}"; do
    k=$((k + 1))
    timeout 60 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2>/dev/null
    wait "$pid"
    cat /tmp/cli-$k.log
  done
}

# run_cli <name> <arg>...: the command line into /tmp/<name>.out (a file, as
# the back end's cases); its status in cli_rc.
run_cli() {
  local name=$1
  shift
  echo "KTEST-RUN $name"
  timeout -s KILL 300 "$WINE" "$CLI_EXE" "$@" >/tmp/$name.out 2>&1
  cli_rc=$?
  cat /tmp/$name.out
}

# check_updated <who> <record> <zone> <image>: the receiver was switched to
# its boot loader once, erased once, written, restarted once, and its flash
# begins with the image.
check_updated() {
  local who=$1 record=$2 zone=$3 image=$4
  [ -f "$record" ] || { echo "wine-tier: $who left no record"; return 1; }
  awk '{ print $1, $2 }' "$record" | uniq | awk -v who="$who" '
    $0 == "app 12" { switch++; if (erase) bad = bad " the switch after the erase;" }
    $0 == "boot 4" { erase++; if (!switch) bad = bad " the erase before the switch;" }
    $0 == "boot 3" {
      blocks++
      if (!erase) bad = bad " a block before the erase;"
      if (reset) bad = bad " a block after the restart;"
    }
    $0 == "boot 7" { reset++ }
    END {
      if (switch != 1) bad = bad " " switch + 0 " switches;"
      if (erase != 1) bad = bad " " erase + 0 " erases;"
      if (!blocks) bad = bad " no block;"
      if (reset != 1) bad = bad " " reset + 0 " restarts;"
      if (bad) { print "wine-tier: " who ":" bad; exit 1 }
    }' || return 1
  if [ "$(stat -c %s "$zone" 2>/dev/null)" != $((0x3000)) ]; then
    echo "wine-tier: $who left no whole zone"; return 1
  fi
  cmp -n "$(stat -c %s "$image")" "$image" "$zone" >/dev/null ||
    { echo "wine-tier: the flash of $who does not hold the image"; return 1; }
}

# cli_verdict <name> <ok>: prints KTEST <name> PASS|FAIL.
cli_verdict() {
  if [ "$2" = 1 ]; then echo "KTEST $1 PASS rc=0"; else echo "KTEST $1 FAIL rc=$cli_rc"; fi
  echo "wine-tier: $1 done at $(($(date +%s) - guest_started)) s"
}

# The cases cli-update (one receiver), cli-list and cli-all (two), with
# CLI_EXE the program.
run_cli_cases() {
  local ok
  # A firmware file for the receivers: version 2.15, its image ending at
  # 0x4000 + 5000 (0x5388), product 0x6011; what lies before the receivers'
  # zone (0x4000) is never written.
  head -c "$UPDATE_IMAGE_BYTES" /dev/urandom >/tmp/cli-image
  { printf '\327\0\0\0\0\0\0\0\210\123\0\0\021\140\0\0'; head -c 12 /dev/zero
    head -c $((0x4000)) /dev/zero; cat /tmp/cli-image; } >/tmp/cli-fw.dat

  start_receivers 1
  run_cli cli-update --yes --wait 60 update Z:/tmp/cli-fw.dat
  stop_receivers
  ok=1
  [ $cli_rc = 0 ] || ok=0
  check_updated "receiver 1" /tmp/cli-1.record /tmp/cli-1.zone /tmp/cli-image || ok=0
  cli_verdict cli-update $ok

  start_receivers 2
  run_cli cli-list list
  ok=1
  [ $cli_rc = 0 ] || ok=0
  if [ "$(grep -c 'application mode  product 0x6011  firmware 2.10' /tmp/cli-list.out)" != 2 ]; then
    echo "wine-tier: list did not show both receivers"; ok=0
  fi
  local listed=$ok listed_rc=$cli_rc
  run_cli cli-all --yes --all --wait 60 update Z:/tmp/cli-fw.dat
  stop_receivers
  cli_rc=$listed_rc cli_verdict cli-list $listed
  # Wine keeps no USB location path for a device, and no USB instance names
  # its port: a receiver of several could not be told apart from another
  # after its restart, so --all refuses each, having touched none.
  ok=1
  [ $cli_rc = 1 ] || ok=0
  if [ "$(grep -c 'its port cannot be told, so it cannot be followed through its restart; update it alone' \
          /tmp/cli-all.out)" != 2 ]; then
    echo "wine-tier: --all did not refuse both receivers for their unknown port"; ok=0
  fi
  local k
  for k in 1 2; do
    if [ ! -f /tmp/cli-$k.record ] || awk '$1 != "app" || $2 != 257 { found = 1 } END { exit !found }' \
         /tmp/cli-$k.record; then
      echo "wine-tier: receiver $k was sent more than its query:"; head -n 5 /tmp/cli-$k.record
      ok=0
    fi
  done
  cli_verdict cli-all $ok
}
