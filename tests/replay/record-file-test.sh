#!/usr/bin/env bash
# --record FILE against what may be at FILE, through the program itself and
# the simulated receiver. A table of rows: the firmware file itself (by its
# name, a symbolic link or a hard link), a link to another file, a dangling
# link, a file already there, a folder that does not exist, a full disk (a
# small tmpfs in a mount namespace of its own), a stop and a kill in the
# middle of the write. In every row the firmware file stays byte for byte,
# nothing that was at the path changes, and the update's status is the
# update's own.
#
#   record-file-test.sh VANTREL_UPDATE FIRMWARE_FILE [JSON_LINES_DIR]
set -uo pipefail
bin=$1
firmware=$2
lines_dir=${3:-}
[ -z "$lines_dir" ] || mkdir -p "$lines_dir" || exit 1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cp "$firmware" "$scratch/fw.dat"
fw="$scratch/fw.dat"
fw_sum=$(sha256sum <"$fw")
echo "someone else's" >"$scratch/victim"
victim_sum=$(sha256sum <"$scratch/victim")

update() {  # RECORD_PATH [more options]: status in $code, streams in out, err
  local record=$1
  shift
  "$bin" --sim --yes --record "$record" "$@" update "$fw" >"$scratch/out" 2>"$scratch/err"
  code=$?
}
said() { grep -qF -- "$1" "$scratch/err" || fail "$row: no \"$1\" in: $(cat "$scratch/err")"; }
no_part_left() {
  local left
  left=$(find "$scratch" -name '*.part-*' -print)
  [ -z "$left" ] || fail "$row: left behind: $left"
  rm -f "$scratch"/*.part-*
}

# --- refused before anything is touched ---------------------------------------------
ln -s fw.dat "$scratch/link-to-fw"
ln "$fw" "$scratch/hard-link-to-fw"
ln -s victim "$scratch/link-to-victim"
ln -s nowhere "$scratch/dangling"
cp "$scratch/victim" "$scratch/existing"
# row | path | what standard error says
while IFS='|' read -r row path words; do
  update "$path"
  [ "$code" = 1 ] || fail "$row: exit status $code, expected 1"
  said "cannot write the recording given to --record: $path$words"
  # Refused before the receiver: no question, no write.
  grep -q "Firmware upgraded" "$scratch/err" "$scratch/out" && fail "$row: the update ran"
  no_part_left
done <<EOF
the firmware file|$fw| is the firmware file to be written
a symbolic link to the firmware file|$scratch/link-to-fw| is the firmware file to be written
a hard link to the firmware file|$scratch/hard-link-to-fw| is the firmware file to be written
a symbolic link to another file|$scratch/link-to-victim| already exists
a dangling symbolic link|$scratch/dangling| already exists
a file already there|$scratch/existing| already exists
a folder that does not exist|$scratch/no-such-folder/rec.jsonl|: the folder does not exist
EOF
[ "$(readlink "$scratch/link-to-victim")" = victim ] || fail "the link to another file was changed"
[ "$(readlink "$scratch/dangling")" = nowhere ] || fail "the dangling link was changed"
[ ! -e "$scratch/nowhere" ] || fail "the dangling link's target was created"
[ "$(sha256sum <"$scratch/victim")" = "$victim_sum" ] || fail "the other file changed"
[ "$(sha256sum <"$scratch/existing")" = "$victim_sum" ] || fail "the file already there changed"

# --- a new path: written whole, named when it ends, only for its owner --------------
row="a new file"
update "$scratch/rec.jsonl" --json
[ "$code" = 0 ] || fail "$row: exit status $code: $(cat "$scratch/err")"
tail -n 1 "$scratch/out" | grep -q '"exit_status":0,.*"recording":"written"' ||
  fail "$row: summary: $(tail -n 1 "$scratch/out")"
[ "$(stat -c %a "$scratch/rec.jsonl")" = 600 ] || fail "$row: mode $(stat -c %a "$scratch/rec.jsonl")"
tail -n 1 "$scratch/rec.jsonl" | grep -q '"type":"footer".*"exit_status":0' || fail "$row: no footer"
no_part_left
[ -z "$lines_dir" ] || cp "$scratch/out" "$lines_dir/record-written.jsonl" || fail "$row: not kept"

# --- a full disk --------------------------------------------------------------------
# A tmpfs of 16 KiB in a mount namespace of this test's own: the recording
# of the whole update (about 48 KiB) cannot fit.
row="a full disk"
mkdir "$scratch/disk" "$scratch/kept"
full_disk() {  # the update inside the namespace; the files are copied out
  unshare "$@" -- sh -c 'mount -t tmpfs -o size=16k tmpfs "$1" || exit 77
    shift
    "$@"
    code=$?
    cp -a "$mount"/. "$kept"/
    exit $code' sh "$scratch/disk" "$bin" --sim --yes --json --record "$scratch/disk/rec.jsonl" \
    update "$fw" >"$scratch/out" 2>"$scratch/err"
  code=$?
}
export mount="$scratch/disk" kept="$scratch/kept"
full_disk -m
[ "$code" = 77 ] && full_disk -rm
if [ "$code" = 77 ]; then
  echo "SKIP: $row: no tmpfs can be mounted here (neither as root nor in a user namespace)"
else
  [ "$code" = 0 ] || fail "$row: exit status $code, the update's own is 0: $(cat "$scratch/err")"
  grep -q '"event":"result",.*"result":"succeeded"' "$scratch/out" ||
    fail "$row: the update's result: $(cat "$scratch/out")"
  said "vantrel-update: the recording could not be written whole (No space left on device"
  tail -n 1 "$scratch/out" | grep -q '"exit_status":0,.*"recording":"cut"' ||
    fail "$row: summary: $(tail -n 1 "$scratch/out")"
  [ -z "$lines_dir" ] || cp "$scratch/out" "$lines_dir/record-full-disk.jsonl" || fail "$row: not kept"
  # What fitted is kept under the name asked for, and is read as far as it goes.
  [ -f "$scratch/kept/rec.jsonl" ] || fail "$row: not kept: $(ls -A "$scratch/kept")"
  "$bin" replay-info "$scratch/kept/rec.jsonl" >"$scratch/info" 2>&1 ||
    fail "$row: replay-info: $(cat "$scratch/info")"
  grep -q "^Outcome:   none recorded" "$scratch/info" || fail "$row: replay-info: $(cat "$scratch/info")"
fi

# --- a stop and a kill in the middle of the write -----------------------------------
# The update runs in the background; once the recording's temporary file has
# its first bytes (the stream's first full buffer: the write is under way),
# the signal is sent.
mid_write() {  # SIGNAL RECORD_PATH
  rm -f "$2"
  "$bin" --sim --yes --record "$2" update "$fw" >"$scratch/out" 2>"$scratch/err" &
  local pid=$! part
  part="$2.part-$pid"
  for _ in $(seq 200); do
    [ -s "$part" ] && break
    sleep 0.05
  done
  kill -s "$1" "$pid"
  { wait "$pid"; } 2>/dev/null
  code=$?
}
row="a stop (SIGTERM) during the write"
mid_write TERM "$scratch/stopped.jsonl"
[ "$code" = 143 ] || fail "$row: exit status $code, expected 143: $(cat "$scratch/err")"
tail -n 1 "$scratch/stopped.jsonl" 2>/dev/null | grep -q '"type":"footer".*"exit_status":143' ||
  fail "$row: not named with its footer: $(ls "$scratch")"
no_part_left

row="a kill (SIGKILL) during the write"
mid_write KILL "$scratch/killed.jsonl"
part="$scratch/killed.jsonl.part-$!"
[ "$code" = 137 ] || fail "$row: exit status $code, expected 137"
[ ! -e "$scratch/killed.jsonl" ] || fail "$row: named although it never ended"
if [ -s "$part" ]; then
  "$bin" replay-info "$part" >"$scratch/info" 2>&1 || fail "$row: replay-info: $(cat "$scratch/info")"
  grep -q "^Outcome:   none recorded" "$scratch/info" || fail "$row: replay-info: $(cat "$scratch/info")"
  # Cut inside a line unless the last buffer happened to end with one.
  if [ "$(tail -c 1 "$part" | od -An -c | tr -d ' ')" = '\n' ]; then
    grep -q "^Cut:" "$scratch/info" && fail "$row: said cut at a whole line: $(cat "$scratch/info")"
  else
    grep -q "^Cut:       the file ends inside line " "$scratch/info" ||
      fail "$row: replay-info: $(cat "$scratch/info")"
  fi
else
  fail "$row: nothing under the temporary name $part: $(ls "$scratch")"
fi
rm -f "$part"

[ "$(sha256sum <"$fw")" = "$fw_sum" ] || fail "the firmware file changed"
[ "$failed" = 0 ] && echo "no recording touched what was at its path, and none changed the update's status"
exit "$failed"
