#!/usr/bin/env python3
"""vantrel-update.exe as a Windows program, run under wine64 as a script or
an IT tool runs it: standard output a pipe, standard input none. For each
way a run ends it checks the exit status and the summary's code, and that
every JSON line validates against the shipped schema; the kept recordings
replayed end with the status their footers hold, and one replayed against
another file differs (5); output into a closed pipe is status 4; a second
updater of the receiver on the machine is refused while the first writes;
Ctrl-C on its console during the write stops it as SIGINT stops the Linux
program, and Ctrl-Break, the console's close, a logoff and a shutdown as
SIGQUIT, SIGHUP and SIGTERM do. With "session" last, only a logoff told to
the program's windows, which needs a display.

    cli-test.py <wine64> <vantrel-update.exe> <schema> <recordings dir> <console_event.exe> [session]
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import schema_lines  # noqa: E402

wine, program, schema_path, recordings, console_event = map(os.path.abspath, sys.argv[1:6])
checks = schema_lines.Checks(schema_path)
schema, validator, documents = checks.schema, checks.validator, checks.documents
failures, fail, validate, dat = checks.failures, checks.fail, checks.validate, schema_lines.dat


def run(args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("capture_output", True)
    return subprocess.run([wine, program] + args, cwd=work, timeout=120, **kwargs)


def summary_of(name, out):
    lines = out.decode("utf-8").splitlines()
    docs = [d for d in (validate(name, line) for line in lines) if d is not None]
    if not docs or docs[-1].get("event") != "summary" or \
            [d for d in docs if d.get("event") == "summary"] != docs[-1:]:
        fail(f"{name}: not one summary as the last line: {lines}")
        return None, docs
    return docs[-1], docs


work = tempfile.mkdtemp(prefix="vu-wincli.")
fw = os.path.join(work, "fw.dat")
dat(fw)
other_type = os.path.join(work, "unsupported.dat")
dat(other_type, product=0x7777)
big = os.path.join(work, "big.dat")
dat(big, size=0x8000 - 0x6000 + 0x18000)


def stop_case(name, event, count, status, code):
    """The update of `big` sent `event` mid-write: its status and last words."""
    proc = subprocess.run([wine, console_event, event, str(count), program, "--sim", "--json",
                           "--yes", "update", big], cwd=work, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    summary, docs = summary_of(name, proc.stdout)
    if proc.returncode != status or summary is None or summary["exit_status"] != status:
        fail(f"{name}: exit status {proc.returncode}, expected {status}: {proc.stderr[-300:]!r}")
        return proc
    results = [d for d in docs if d["event"] == "result"]
    if [d["code"] for d in results] != [code]:
        fail(f"{name}: results {[d['code'] for d in results]}, expected {code}")
    elif code == "stopped":
        if not results[0]["left_in_boot_loader"]:
            fail(f"{name}: stopped without saying the receiver is in its boot loader")
        if any(d.get("stage") == "crc_check" for d in docs):
            fail(f"{name}: the write went on to its end")
        said = [{k: v for k, v in d.items() if k not in ("schema_version", "event")}
                for d in results]
        if summary["receivers"] != said:
            fail(f"{name}: the summary's receivers {summary['receivers']} are not the result")
    return proc


def finish():
    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        sys.exit(1)
    print("ok")
    sys.exit(0)


# A logoff as a program with windows is told of it (this one loads user32,
# and so is never sent the console's logoff): its hidden window holds the
# session's end off while the write stops after its block. Run alone, on
# the tests' display: Wine makes no window without one.
if sys.argv[6:] == ["session"]:
    proc = stop_case("a logoff told to its windows", "session-logoff", 1, 143, "stopped")
    if b"the program held it off" not in proc.stderr:
        fail(f"a logoff told to its windows: not held off: {proc.stderr[-300:]!r}")
    finish()

SIM = ["--sim", "--wait", "2"]
# name, arguments, exit status, summary code, receiver codes.
CASES = [
    ("updated", SIM + ["--yes", "update", fw], 0, "done", ["updated"]),
    ("boot loader", SIM + ["--sim-boot", "--yes", "update", fw], 0, "done", ["updated"]),
    ("up to date under --all", SIM + ["--sim-version", "0xD7", "--all", "--yes", "update", fw],
     0, "done", ["up-to-date"]),
    ("same", SIM + ["--sim-version", "0xD7", "--yes", "update", fw], 1, "done", ["same"]),
    ("wrong version", SIM + ["--sim-next-version", "0xD6", "--yes", "update", fw], 1, "done",
     ["wrong-version"]),
    ("not on the port", ["--sim", "--wait", "1", "--port", "usb-9", "--yes", "update", fw], 1,
     "done", ["not-found"]),
    ("bad file", SIM + ["--yes", "update", os.path.join(work, "missing.dat")], 1, "bad-file", []),
    ("unsupported product", SIM + ["--yes", "update", other_type], 1, "unsupported-product", []),
    ("usage", ["--sim", "--bogus", "update", fw], 2, "usage", []),
    ("no terminal", SIM + ["update", fw], 2, "no-terminal", []),
]
for name, args, status, run_code, codes in CASES:
    proc = run(["--json"] + args)
    if proc.returncode != status:
        fail(f"{name}: exit status {proc.returncode}, expected {status}: {proc.stderr!r}")
    summary, docs = summary_of(name, proc.stdout)
    if summary is None:
        continue
    if summary["code"] != run_code or summary["exit_status"] != proc.returncode:
        fail(f"{name}: summary {summary['code']}/{summary['exit_status']}, expected "
             f"{run_code}/{proc.returncode}")
    if [r["code"] for r in summary["receivers"]] != codes:
        fail(f"{name}: receiver codes {[r['code'] for r in summary['receivers']]}, "
             f"expected {codes}")
    if [d["code"] for d in docs if d["event"] == "result"] != codes:
        fail(f"{name}: result lines do not say {codes}")

for kind, args in [("list", ["--sim", "--json", "list"]), ("info", ["--json", "info", fw])]:
    proc = run(args)
    if proc.returncode != 0:
        fail(f"{kind} --json: exit status {proc.returncode}: {proc.stderr!r}")
    validate(f"{kind} --json", proc.stdout.decode("utf-8"), documents[kind])

# The kept recordings of the Linux program, replayed here: the status each
# footer holds, the same receiver and file.
receiver_dat = os.path.join(recordings, "receiver.dat")
for recording in sorted(glob.glob(os.path.join(recordings, "cli-*.jsonl"))):
    name = "replay of " + os.path.basename(recording)
    with open(recording, encoding="utf-8") as f:
        footer = json.loads(f.read().splitlines()[-1])
    proc = run(["--json", "--replay", recording, "--replay-speed", "fast", "--yes",
                "--allow-reinstall", "--wait", "2", "update", receiver_dat])
    if proc.returncode != footer["exit_status"]:
        fail(f"{name}: exit status {proc.returncode}, the recording's {footer['exit_status']}: "
             f"{proc.stderr[-300:]!r}")
    summary, _ = summary_of(name, proc.stdout)
    if summary is not None and summary["exit_status"] != proc.returncode:
        fail(f"{name}: the summary says {summary['exit_status']}")
application = os.path.join(recordings, "cli-application.jsonl")
proc = run(["--json", "--replay", application, "--replay-speed", "fast", "--yes",
            "--allow-reinstall", "--wait", "2", "update", fw])
if proc.returncode != 5:
    fail(f"a replay that differs: exit status {proc.returncode}, expected 5")
summary, _ = summary_of("a replay that differs", proc.stdout)
if summary is not None and summary["exit_status"] != 5:
    fail(f"a replay that differs: the summary says {summary['exit_status']}")

# Standard error a pipe whose reader has gone: the update is done all the
# same and says by its status that its output was lost.
closed_read, closed_write = os.pipe()
os.close(closed_read)
proc = run(["--sim", "--json", "--yes", "update", fw], stdout=subprocess.PIPE, stderr=closed_write,
           capture_output=False)
os.close(closed_write)
summary, _ = summary_of("standard error a closed pipe", proc.stdout)
if proc.returncode != 4 or (summary is not None and summary["exit_status"] != 4):
    fail(f"standard error a closed pipe: exit status {proc.returncode}, expected 4")
if summary is not None and [r["code"] for r in summary["receivers"]] != ["updated"]:
    fail(f"standard error a closed pipe: the update did not finish: {summary}")

# Two updaters of one receiver on the machine: the simulated receivers meet
# through the system's locks when a lock folder is named. The second is
# refused (busy) while the first writes, and the first goes on to its end.
env = dict(os.environ, VANTREL_LOCK_DIR=work)
first = subprocess.Popen([wine, program, "--sim", "--json", "--yes", "update", big], cwd=work,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
first_lines = []
second = None
for raw in first.stdout:
    first_lines.append(raw)
    line = raw.decode("utf-8")
    if second is None and '"stage":"writing"' in line:
        second = subprocess.run([wine, program, "--sim", "--json", "--yes", "update", fw],
                                cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                                env=env, timeout=120)
first.wait(timeout=120)
if second is None:
    fail("two updaters: the first never wrote")
else:
    summary, _ = summary_of("the second updater", second.stdout)
    codes = summary and [r["code"] for r in summary["receivers"]] + [summary["code"]]
    if second.returncode != 1 or not codes or "busy" not in codes:
        fail(f"the second updater: exit status {second.returncode}, codes {codes}, "
             f"not refused as busy: {second.stderr!r}")
summary, _ = summary_of("the first updater", b"".join(first_lines))
if first.returncode != 0 or summary is None or \
        [r["code"] for r in summary["receivers"]] != ["updated"]:
    fail(f"the first updater: exit status {first.returncode}, {summary}")

# Console control events during the write, sent once the JSON lines say it
# is a fifth done (console_event.exe): a first Ctrl-C only warns and the
# write goes on to its end; a second stops it after the block under way, the
# receiver left in its boot loader, status 130. Ctrl-Break, the console's
# close, a logoff and a shutdown each stop it so at once, with the status of
# the signal each stands for; after the last three the program must end by
# itself within the time the system gives it. (Wine's console passes on
# Ctrl-C alone: the helper then delivers Ctrl-Break as the system does the
# others, through the program's CtrlRoutine.)
for case in [("one Ctrl-C", "c", 1, 0, "updated"), ("two Ctrl-C", "c", 2, 130, "stopped"),
             ("Ctrl-Break", "break", 1, 131, "stopped"),
             ("the console's close", "close", 1, 129, "stopped"),
             ("a logoff", "logoff", 1, 143, "stopped"), ("a shutdown", "shutdown", 1, 143, "stopped")]:
    stop_case(*case)

# The messages follow the user's interface language as the dialog's texts
# do (Wine takes it from the locale): Chinese (PRC) or English, in a pipe as
# UTF-8, standard error's words the same as the summary's reason.
reasons = {}
for locale in ("zh_CN.UTF-8", "en_US.UTF-8"):
    proc = run(["--sim", "--json", "update", fw], env=dict(os.environ, LANG=locale, LC_ALL=locale))
    summary, _ = summary_of(f"no terminal in {locale}", proc.stdout)
    said = proc.stderr.decode("utf-8", errors="replace").strip()
    if summary is None:
        continue
    reasons[locale] = summary["reason"]
    if said != "vantrel-update" + ("：" if locale.startswith("zh") else ": ") + summary["reason"]:
        fail(f"no terminal in {locale}: standard error says {said!r}, the summary "
             f"{summary['reason']!r}")
zh = reasons.get("zh_CN.UTF-8", "")
if not any("\u4e00" <= c <= "\u9fff" for c in zh) or reasons.get("en_US.UTF-8") != \
        "no terminal to confirm the versions on; give --yes to confirm without asking":
    fail(f"the messages do not follow the language: {reasons}")

finish()
