# The Ansible stations on a real kernel, run in the 64-bit Wine tier's guest
# after its Wine cases. Two stations, each with a virtual receiver of its own
# on its own port: "near", a local connection, and "far", reached over SSH
# through an sshd on the guest's 127.0.0.1. The controller is ansible-playbook
# in the guest, with the collection installed offline from the file the
# build makes. Each case is one playbook run (one task, no facts gathered),
# judged by each station's result and by what its receiver recorded.
#
# Sourced twice: by the tier on the host (stations_stage), and by the cases
# script in the guest, after wine-guest.sh (run_station_cases). Only
# functions are defined here.

# The cases, in the order they run, as the verdict names them.
readonly STATION_CASES=(stations-first stations-second stations-digest stations-check
  stations-never-back)

# stations_stage <stage> <vantrel-virtual-receiver>: on the host, what the
# guest needs from the Linux build beside the virtual receiver (the command
# line, make_dat, the collection file, built here by its target), named in
# <stage>/stations.env for the cases script.
stations_stage() {
  local stage=$1 build collection tool
  build="$(realpath "$(dirname "$2")/../..")"
  for tool in ansible-playbook ansible-galaxy /usr/sbin/sshd ssh ssh-keygen ip; do
    command -v "$tool" >/dev/null || die "missing $tool (scripts/test.sh installs it)"
  done
  [[ -x "$build/app/vantrel-update" && -x "$build/tests/common/make_dat" ]] ||
    die "no vantrel-update or make_dat in $build"
  cmake --build "$build" --target ansible-collection >/dev/null ||
    die "cannot build the Ansible collection in $build"
  local built=("$build"/ansible/vantrel-firmware-*.tar.gz)
  collection="${built[-1]}"
  [[ -f "$collection" ]] || die "no collection file in $build/ansible"
  printf 'ST_UPDATE=%q ST_MAKE_DAT=%q ST_COLLECTION=%q\n' "$build/app/vantrel-update" \
    "$build/tests/common/make_dat" "$collection" >"$stage/stations.env"
}

# --- in the guest -------------------------------------------------------------

readonly ST=/run/stations
# The file's image: 5000 bytes at the receivers' zone (0x4000), product
# 0x6011, as the receivers of wine-guest.sh take it. What the zone must hold
# starts past the file's 28-byte header and the bytes before the zone, which
# are never written.
readonly ST_IMAGE_AT=$((28 + 0x4000))

# stations_start: sshd on 127.0.0.1:2222 with a host key and a client key
# of its own, the collection installed, the firmware file, the inventory and
# the playbook.
stations_start() {
  # What a booted system has: the updaters' shared locks, sshd's folder, and
  # the shared memory Ansible's workers need.
  mkdir -p "$ST" /run/sshd /run/lock /dev/shm
  chmod 755 /run/sshd
  chmod 1777 /run/lock
  mountpoint -q /dev/shm || mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  ip link set lo up
  ssh-keygen -q -t ed25519 -N '' -f "$ST/host_key" &&
    ssh-keygen -q -t ed25519 -N '' -f "$ST/id" || echo "KTEST-SETUP stations: ssh-keygen failed"
  cp "$ST/id.pub" "$ST/authorized_keys"
  cat >"$ST/sshd_config" <<EOS
ListenAddress 127.0.0.1:2222
HostKey $ST/host_key
PidFile $ST/sshd.pid
AuthorizedKeysFile $ST/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
EOS
  # In the foreground of its own, so that its log (each login among it) is
  # the standard error it was given.
  /usr/sbin/sshd -D -e -f "$ST/sshd_config" 2>"$ST/sshd.log" &
  st_sshd=$!
  export ANSIBLE_COLLECTIONS_PATH=$ST/collections ANSIBLE_LOCAL_TEMP=$ST/tmp \
    ANSIBLE_REMOTE_TEMP=$ST/remote-tmp ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
    ANSIBLE_PIPELINING=1 ANSIBLE_HOST_KEY_CHECKING=0 ANSIBLE_CALLBACKS_ENABLED=tree
  ansible-galaxy collection install --offline -p "$ST/collections" "$ST_COLLECTION" \
    >"$ST/install.log" 2>&1 || { cat "$ST/install.log"; echo "KTEST-SETUP stations: no collection"; }
  "$ST_MAKE_DAT" "$ST/fw.dat" 0xD7 0x6011 0x4000 5000 || echo "KTEST-SETUP stations: no firmware file"
  tail -c +$((ST_IMAGE_AT + 1)) "$ST/fw.dat" >"$ST/image"
  ST_SHA256=$(sha256sum "$ST/fw.dat" | cut -d' ' -f1)
  cat >"$ST/inventory.json" <<EOS
{"all": {"vars": {"ansible_python_interpreter": "/usr/bin/python3"}, "hosts": {
  "near": {"ansible_connection": "local", "receiver_port": "usb-vu-near-1"},
  "far": {"ansible_connection": "ssh", "ansible_host": "127.0.0.1", "ansible_port": 2222,
          "ansible_user": "root", "ansible_ssh_private_key_file": "$ST/id",
          "ansible_ssh_common_args": "-o UserKnownHostsFile=$ST/known_hosts -o StrictHostKeyChecking=no",
          "receiver_port": "usb-vu-far-1"}}}}
EOS
  cat >"$ST/play.json" <<EOS
[{"hosts": "all", "gather_facts": false, "tasks": [
  {"name": "update", "vantrel.firmware.update": {"src": "$ST/fw.dat", "sha256": "{{ sha256 }}",
   "ports": ["{{ receiver_port }}"], "wait": 20, "executable": "$ST_UPDATE"}}]}]
EOS
  stations_started=$(date +%s)
}

stations_stop() {
  kill "$st_sshd" 2>/dev/null
  echo "stations: the stations' part took $(($(date +%s) - stations_started)) s"
}

# st_receivers <name>:<option,...>...: one receiver per station on the port
# usb-vu-<name>-1, with its record and flash in $ST/<name>.*.
st_receivers() {
  local spec name extra
  st_pids=() st_names=()
  for spec in "$@"; do
    name=${spec%%:*} extra=${spec#*:}
    rm -f "$ST/$name".*
    # shellcheck disable=SC2086
    "$RECEIVER" "${WINE_RECEIVER_ARGS[@]}" --mode app --phys "usb-vu-$name-1/input0" \
      --ready-file "$ST/$name.ready" --dump-zone "$ST/$name.zone" --record "$ST/$name.record" \
      ${extra//,/ } 2>"$ST/$name.log" &
    st_pids+=($!) st_names+=("$name")
  done
  for name in "${st_names[@]}"; do
    for _ in $(seq 600); do [ -s "$ST/$name.ready" ] && break; sleep 0.1; done
  done
}

# st_stop_receivers: stopped, each writes its flash and its record.
st_stop_receivers() {
  local pid k=0
  for pid in "${st_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${st_pids[@]}"; do
    timeout 60 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2>/dev/null
    wait "$pid"
    cat "$ST/${st_names[$k]}.log"
    k=$((k + 1))
  done
}

# st_play <case> <sha256> [--check]: one playbook run; each station's result
# (the tree callback's file of it, and the recap) in $ST/<case>.<station>,
# one line:
#   changed failed rc|codes|msg|reason of its first receiver
st_play() {
  local name=$1 digest=$2 start=$SECONDS
  shift 2
  echo "KTEST-RUN $name"
  ANSIBLE_CALLBACK_TREE_DIR=$ST/$name.tree timeout -s KILL 600 \
    ansible-playbook -i "$ST/inventory.json" "$ST/play.json" -e "sha256=$digest" "$@" \
    >"$ST/$name.out" 2>&1
  st_rc=$?
  echo "stations: ansible-playbook ended $st_rc after $((SECONDS - start)) s"
  python3 - "$ST/$name" near far <<'EOS' || cat "$ST/$name.out"
import json, re, sys
# Failed or not as the play's recap counts it (the tree keeps no such key).
with open(sys.argv[1] + ".out") as f:
    recap = dict(re.findall(r"^(\S+) +: ok=\d+ +changed=\d+ +unreachable=\d+ +failed=(\d+)",
                            f.read(), re.M))
for host in sys.argv[2:]:
    with open("%s.tree/%s" % (sys.argv[1], host)) as f:
        r = json.load(f)
    receivers = r.get("receivers") or []
    with open(sys.argv[1] + "." + host, "w") as f:
        f.write("%d %d %s|%s|%s|%s\n" % (
            bool(r.get("changed")), recap.get(host, "?") != "0", r.get("rc"),
            ",".join(x.get("code") or "" for x in receivers), r.get("msg", ""),
            receivers[0].get("reason") if receivers else ""))
EOS
}

# st_expect <case> <station> <changed failed rc|codes|msg start>: the
# station's result begins so.
st_expect() {
  local got
  got=$(cat "$ST/$1.$2" 2>/dev/null)
  case "$got" in
    "$3"*) echo "stations: $2: $got" ;;
    *) echo "stations: $2 ended '$got', not '$3...'"; return 1 ;;
  esac
}

# st_only_probes <station> [none]: its receiver was sent the probe's query
# alone, at least once (none: nothing at all).
st_only_probes() {
  local record=$ST/$1.record
  [ -f "$record" ] || { echo "stations: $1 left no record"; return 1; }
  if [ "${2:-}" = none ]; then
    [ ! -s "$record" ] && return 0
    echo "stations: $1 was sent:"; head -n 5 "$record"; return 1
  fi
  [ -s "$record" ] || { echo "stations: $1 was not even probed"; return 1; }
  awk '$1 != "app" || $2 != 257 { bad = 1 } END { exit bad }' "$record" && return 0
  echo "stations: $1 was sent more than the probe:"; uniq "$record" | head -n 8
  return 1
}

# st_verdict <case> <ok>
st_verdict() {
  if [ "$2" = 1 ]; then echo "KTEST $1 PASS rc=0"; else echo "KTEST $1 FAIL rc=$st_rc"; fi
  echo "wine-tier: $1 done at $(($(date +%s) - guest_started)) s"
}

run_station_cases() {
  local ok s
  stations_start
  local updated="1 0 0|updated|" msg="written; the receiver has not come back"

  # A first run writes both; a second one on the same receivers, back with
  # the file's version, switches neither (nothing after each one's restart
  # but the probe's query).
  st_receivers near: far:
  st_play stations-first "$ST_SHA256"
  ok=1
  for s in near far; do st_expect stations-first $s "$updated" || ok=0; done
  # The far station was reached through sshd, with the key made here.
  grep -q "Accepted publickey for root from 127.0.0.1" "$ST/sshd.log" ||
    { echo "stations: sshd let no one in:"; cat "$ST/sshd.log"; ok=0; }
  local first=$ok
  st_play stations-second "$ST_SHA256"
  st_stop_receivers
  for s in near far; do
    check_updated "$s" "$ST/$s.record" "$ST/$s.zone" "$ST/image" || first=0
  done
  st_verdict stations-first $first
  ok=1
  for s in near far; do
    st_expect stations-second $s "0 0 1|same|" || ok=0
    awk '$1 == "boot" && $2 == 7 { after = 1; next } after && ($1 != "app" || $2 != 257) { bad = 1 }
         END { exit bad || !after }' "$ST/$s.record" ||
      { echo "stations: $s was sent more than the probe on the second run"; ok=0; }
  done
  st_verdict stations-second $ok

  # A wrong digest fails both before anything is touched.
  st_receivers near: far:
  st_play stations-digest "$(printf 'a%.0s' $(seq 64))"
  st_stop_receivers
  ok=1
  for s in near far; do
    st_expect stations-digest $s "0 1 1||digest-mismatch: " || ok=0
    st_only_probes $s none || ok=0
  done
  st_verdict stations-digest $ok

  # Check mode probes both and says what an update would do.
  st_receivers near: far:
  st_play stations-check "$ST_SHA256" --check
  st_stop_receivers
  ok=1
  for s in near far; do
    st_expect stations-check $s "1 0 0|would-update||an update would write firmware 2.15 over its 2.10" ||
      ok=0
    st_only_probes $s || ok=0
  done
  st_verdict stations-check $ok

  # The far station's receiver never comes back after its write: that
  # station fails alone, with the summary's code; the near one is updated.
  st_receivers near: far:--never-back
  st_play stations-never-back "$ST_SHA256"
  st_stop_receivers
  ok=1
  st_expect stations-never-back near "$updated" || ok=0
  st_expect stations-never-back far "1 1 3|not-back|not-back: usb-vu-far-1: $msg" || ok=0
  for s in near far; do
    check_updated "$s" "$ST/$s.record" "$ST/$s.zone" "$ST/image" || ok=0
  done
  st_verdict stations-never-back $ok
  stations_stop
}
