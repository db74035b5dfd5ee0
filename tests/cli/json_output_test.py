#!/usr/bin/env python3
"""The JSON Lines of `update --json` as a contract, through the program itself.

For each way a run can end (each early end before any receiver, each
result of a simulated receiver) it checks the exit status, the codes, that
the last line and only it is the summary, that every receiver line names
the same port from the first, and that every line validates against the
shipped schema. It then validates every JSON line the in-process tests
wrote (their directory as the third argument), so that no test's output
escapes the schema. The status of output that cannot be written is checked
here too.

    json_output_test.py <vantrel-update> <schema> [<json-lines dir>]
"""
import glob
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import schema_lines  # noqa: E402

program, schema_path = os.path.abspath(sys.argv[1]), sys.argv[2]
lines_dir = sys.argv[3] if len(sys.argv) > 3 else None
checks = schema_lines.Checks(schema_path)
schema, validator, documents = checks.schema, checks.validator, checks.documents
failures, fail, validate, dat = checks.failures, checks.fail, checks.validate, schema_lines.dat


work = tempfile.mkdtemp(prefix="vu-json.")
fw = os.path.join(work, "fw.dat")
dat(fw)
other_type = os.path.join(work, "unsupported.dat")
dat(other_type, product=0x7777)
short = os.path.join(work, "short.dat")
with open(short, "wb") as f:
    f.write(b"\xd7\x00")

SIM = ["--sim", "--wait", "2"]
# name, arguments, exit status, summary code, receiver codes in order,
# receiver results in order, mode found ('-': none).
CASES = [
    ("updated", SIM + ["--yes", "update", fw], 0, "done", ["updated"], ["succeeded"], "application"),
    ("boot loader", SIM + ["--sim-boot", "--yes", "update", fw], 0, "done", ["updated"],
     ["succeeded"], "boot"),
    ("up to date under --all", SIM + ["--sim-version", "0xD7", "--all", "--yes", "update", fw], 0,
     "done", ["up-to-date"], ["skipped"], "application"),
    ("same", SIM + ["--sim-version", "0xD7", "--yes", "update", fw], 1, "done", ["same"],
     ["failed"], "application"),
    ("older", SIM + ["--sim-version", "0xDC", "--yes", "update", fw], 1, "done", ["older"],
     ["failed"], "application"),
    ("other product under --all", SIM + ["--sim-product", "0x6011", "--all", "--yes", "update", fw],
     0, "done", ["other-product"], ["skipped"], "application"),
    ("other product", SIM + ["--sim-product", "0x6011", "--yes", "update", fw], 1, "done",
     ["other-product"], ["failed"], "application"),
    ("wrong version", SIM + ["--sim-next-version", "0xD6", "--yes", "update", fw], 1, "done",
     ["wrong-version"], ["failed"], "application"),
    ("never back", SIM + ["--sim-never-back", "--yes", "update", fw], 3, "done", ["not-back"],
     ["not_back"], "application"),
    ("not on the port", ["--sim", "--wait", "1", "--port", "usb-9", "--yes", "update", fw], 1,
     "done", ["not-found"], ["failed"], "-"),
    ("bad file", SIM + ["--yes", "update", os.path.join(work, "missing.dat")], 1, "bad-file", [],
     [], "-"),
    ("short file", SIM + ["--yes", "update", short], 1, "bad-file", [], [], "-"),
    ("unsupported product", SIM + ["--yes", "update", other_type], 1, "unsupported-product", [],
     [], "-"),
    ("usage", ["--sim", "--bogus", "update", fw], 2, "usage", [], [], "-"),
    ("no terminal", SIM + ["update", fw], 2, "no-terminal", [], [], "-"),
]

ends = {}  # each case's summary
for name, args, status, run_code, codes, results, mode in CASES:
    proc = subprocess.run([program, "--json"] + args, stdin=subprocess.DEVNULL,
                          capture_output=True, cwd=work, timeout=60,
                          env=dict(os.environ, LANG="C.UTF-8", LANGUAGE=""))
    if proc.returncode != status:
        fail(f"{name}: exit status {proc.returncode}, expected {status}: {proc.stderr!r}")
    lines = proc.stdout.decode("utf-8").splitlines()
    docs = [validate(name, line) for line in lines]
    docs = [d for d in docs if d is not None]
    summaries = [d for d in docs if d.get("event") == "summary"]
    if len(summaries) != 1 or not docs or docs[-1].get("event") != "summary":
        fail(f"{name}: not one summary as the last line: {lines}")
        continue
    summary = ends[name] = docs[-1]
    if summary["code"] != run_code:
        fail(f"{name}: summary code {summary['code']}, expected {run_code}")
    if summary["exit_status"] != proc.returncode:
        fail(f"{name}: summary says exit {summary['exit_status']}, the program {proc.returncode}")
    if [r["code"] for r in summary["receivers"]] != codes:
        fail(f"{name}: receiver codes {[r['code'] for r in summary['receivers']]}, expected {codes}")
    if [r["result"] for r in summary["receivers"]] != results:
        fail(f"{name}: results {[r['result'] for r in summary['receivers']]}, expected {results}")
    if mode != "-" and [r["mode"] for r in summary["receivers"]] != [mode]:
        fail(f"{name}: mode {[r['mode'] for r in summary['receivers']]}, expected {mode}")
    if run_code != "done" and (summary["reason"] is None or summary["receivers"]):
        fail(f"{name}: an early end without its reason, or with receivers: {summary}")
    events = docs[:-1]
    # One port from the first line to the result, the product and versions
    # from the probe on.
    ports = {d["port"] for d in events}
    if len(ports) > 1:
        fail(f"{name}: the port changes along the run: {sorted(map(str, ports))}")
    for d in events:
        if d["stage"] == "ready" and (d["product"] is None or d["mode"] is None or
                                      (d["mode"] == "application" and
                                       d["firmware_before_number"] is None)):
            fail(f"{name}: ready without what the probe read: {d}")
    result_lines = [d for d in events if d["event"] == "result"]
    if [d["code"] for d in result_lines] != codes:
        fail(f"{name}: result lines {[d['code'] for d in result_lines]}, expected {codes}")

# A receiver that never comes back after its write: the last words, in the
# summary and on the terminal, say it is off the bus and what to do.
NOT_BACK = ("written; the receiver has not come back: unplug it and plug it in again, then run "
            "'vantrel-update list'")
gone = ends.get("never back", {}).get("receivers") or [{}]
if (gone[0].get("reason"), gone[0].get("left_in_boot_loader")) != (NOT_BACK, False):
    fail(f"never back: the summary's receiver ends {gone[0]}")
proc = subprocess.run([program] + SIM + ["--sim-never-back", "--yes", "update", fw],
                      stdin=subprocess.DEVNULL, capture_output=True, cwd=work, timeout=60,
                      env=dict(os.environ, LANG="C.UTF-8", LANGUAGE=""))
last = proc.stderr.decode("utf-8").splitlines()[-1:]
if proc.returncode != 3 or last != ["vantrel-update: " + NOT_BACK]:
    fail(f"never back on the terminal: status {proc.returncode}, last words {last}")

# The documents of list and info through the program, each against its
# definition.
for kind, args in [("list", ["--sim", "--json", "list"]), ("info", ["--json", "info", fw])]:
    proc = subprocess.run([program] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          cwd=work, timeout=60)
    if proc.returncode != 0:
        fail(f"{kind} --json: exit status {proc.returncode}: {proc.stderr!r}")
    validate(f"{kind} --json", proc.stdout.decode("utf-8"), documents[kind])

# A file an update would refuse (here one the system makes up as it is
# read) is no success for info either, in text and JSON.
for args in (["info", "/proc/self/status"], ["--json", "info", "/proc/self/status"]):
    proc = subprocess.run([program] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          cwd=work, timeout=60)
    if proc.returncode != 1:
        fail(f"{' '.join(args)}: exit status {proc.returncode}, expected 1: {proc.stdout!r}")
    if "--json" in args:
        validate("info --json /proc/self/status", proc.stdout.decode("utf-8"), documents["info"])

# Output that cannot be written: its own status, for every command.
recording = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(schema_path))),
                         "tests", "data", "recordings", "dialog-boot.jsonl")
for name, args in [("list", ["--sim", "--json", "list"]),
                   ("update", ["--sim", "--json", "--yes", "update", fw]),
                   ("info", ["info", fw]), ("info --json", ["--json", "info", fw]),
                   ("replay-info", ["replay-info", recording]),
                   ("--help", ["--help"]), ("--version", ["--version"])]:
    with open("/dev/full", "w") as full:
        proc = subprocess.run([program] + args, stdin=subprocess.DEVNULL, stdout=full,
                              stderr=subprocess.PIPE, cwd=work, timeout=60)
    if proc.returncode != 4:
        fail(f"{name} > /dev/full: exit status {proc.returncode}, expected 4")

# The summary's exit_status is the program's, whatever changed the status
# after the update itself: a standard error that is a closed pipe, a
# recording that cannot be written, a replay that differs from its
# recording, a replay of a recording made without --json.
kept = os.path.dirname(recording)
replay = ["--replay", recording.replace("dialog-boot", "cli-application"), "--replay-speed", "fast",
          "--yes", "--allow-reinstall", "--wait", "2", "update"]
closed_read, closed_write = os.pipe()
os.close(closed_read)
for name, args, stderr, status in [
        ("standard error a closed pipe", ["--sim", "--json", "--yes", "update", fw], closed_write, 4),
        ("--record /dev/full (refused: something is there)",
         ["--sim", "--json", "--yes", "--record", "/dev/full", "update", fw], subprocess.DEVNULL, 1),
        ("a replay that differs", ["--json"] + replay + [fw], subprocess.DEVNULL, 5),
        ("a replay of a recording made without --json",
         ["--json"] + replay + [os.path.join(kept, "receiver.dat")], subprocess.DEVNULL, 0)]:
    proc = subprocess.run([program] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=stderr, cwd=work, timeout=60)
    lines = proc.stdout.decode("utf-8").splitlines()
    summary = validate(name, lines[-1]) if lines else None
    if proc.returncode != status:
        fail(f"{name}: exit status {proc.returncode}, expected {status}")
    if summary is None or summary.get("exit_status") != proc.returncode:
        fail(f"{name}: the summary says {summary and summary.get('exit_status')}, "
             f"the program {proc.returncode}")
os.close(closed_write)

# A signal while the question waits for its answer (on a terminal): the
# update ends there, untouched, with a summary that says so and the
# signal's status; one found in its boot loader stays there. The terminal is
# standard input and standard error.
for sig, boot in ((signal.SIGINT, False), (signal.SIGTERM, True)):
    name = f"{signal.Signals(sig).name} at the question" + (" in the boot loader" if boot else "")
    master, slave = pty.openpty()
    proc = subprocess.Popen([program, "--sim", "--json"] + (["--sim-boot"] if boot else []) +
                            ["update", fw], stdin=slave,
                            stdout=subprocess.PIPE, stderr=slave, cwd=work,
                            env=dict(os.environ, LANG="C.UTF-8", LANGUAGE=""))
    os.close(slave)
    shown = b""
    while b"Update? [y/N] " not in shown:
        ready, _, _ = select.select([master], [], [], 60)
        chunk = os.read(master, 4096) if ready else b""
        if not chunk:
            break
        shown += chunk
    proc.send_signal(sig)
    try:
        out, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    os.close(master)
    lines = out.decode("utf-8").splitlines()
    docs = [d for d in (validate(name, line) for line in lines) if d is not None]
    if proc.returncode != 128 + sig:
        fail(f"{name}: exit status {proc.returncode}, expected {128 + sig}: {shown!r}")
    if not docs or docs[-1].get("event") != "summary":
        fail(f"{name}: no summary: {lines}")
        continue
    summary = docs[-1]
    if summary["exit_status"] != proc.returncode:
        fail(f"{name}: the summary says {summary['exit_status']}, the program {proc.returncode}")
    if [(r["code"], r["left_in_boot_loader"]) for r in summary["receivers"]] != [("stopped", boot)]:
        fail(f"{name}: receivers {summary['receivers']}")
    if any(d.get("stage") == "switching" for d in docs):
        fail(f"{name}: switched after the stop: {lines}")

# A signal while the update waits for a receiver that never comes (here for
# a day) ends the wait: the signal's status and a summary that says it.
for sig in (signal.SIGINT, signal.SIGTERM):
    name = f"{signal.Signals(sig).name} in the wait for the receiver"
    proc = subprocess.Popen([program, "--sim", "--json", "--yes", "--wait", "86400", "--port",
                             "usb-9", "update", fw], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=work)
    first = proc.stdout.readline()
    if b'"stage":"searching"' not in first:
        fail(f"{name}: not searching first: {first!r}")
    proc.send_signal(sig)
    try:
        rest, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        rest, _ = proc.communicate()
    lines = rest.decode("utf-8").splitlines()
    summary = validate(name, lines[-1]) if lines else None
    if proc.returncode != 128 + sig:
        fail(f"{name}: exit status {proc.returncode}, expected {128 + sig}")
    if summary is None or summary.get("exit_status") != proc.returncode or \
            [r["code"] for r in summary.get("receivers", [])] != ["stopped"]:
        fail(f"{name}: summary {summary}")

# Every JSON line and document the in-process tests wrote.
if lines_dir:
    for kind, against in documents.items():
        kept = sorted(glob.glob(os.path.join(lines_dir, f"*.{kind}.json")))
        if not kept:
            fail(f"no {kind} document kept by the in-process tests")
        for path in kept:
            with open(path, encoding="utf-8") as f:
                validate(os.path.basename(path), f.read(), against)
    for path in sorted(glob.glob(os.path.join(lines_dir, "*.jsonl"))):
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    validate(os.path.basename(path), line)

subprocess.run(["rm", "-rf", work])
if failures:
    print(f"{len(failures)} failure(s)", file=sys.stderr)
    sys.exit(1)
print("all JSON lines follow the schema")
