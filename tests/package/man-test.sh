#!/usr/bin/env bash
# The manual pages as written: man reads them without a warning, and each
# names every option its program's --help lists; the command line's has
# every section a script's author looks for, every exit status and every
# JSON code of the schema.
#
#   man-test.sh <build-dir/packaging> <schema> <program> [<gui-program>]
set -uo pipefail

pages="$1"
schema="$2"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-man.XXXXXX")"
trap 'rm -rf "$work"' EXIT

check_page() {  # page program words...
  local page="$1" program="$2"
  shift 2
  [[ -f "$page" ]] || { fail "no $page"; return; }
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$work/warnings"
  [[ ! -s "$work/warnings" ]] || fail "$(basename "$page"): man warns: $(cat "$work/warnings")"
  LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b >"$work/page.txt"
  for word in "$@" $("$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$word" "$work/page.txt" || fail "$(basename "$page") does not mention $word"
  done
  grep -q '@' "$work/page.txt" && grep -E '@[A-Z_]+@' "$work/page.txt" &&
    fail "$(basename "$page"): a placeholder left"
}

sections=(SYNOPSIS DESCRIPTION COMMANDS OPTIONS "EXIT STATUS" "JSON OUTPUT" "NO ACCESS" SIGNALS
          ENVIRONMENT FILES EXAMPLES LANGUAGE LC_ALL 70-vantrel-receiver.rules plugdev uaccess
          vantrel-update.schema.json replay-info "1 second")
# Every code the schema knows, results and summaries.
codes=$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))["definitions"]
print(" ".join(d["result_code"]["enum"] + d["summary"]["properties"]["code"]["enum"]))' "$schema")
check_page "$pages/vantrel-update.1" "$3" "${sections[@]}" $codes
# The exit statuses, each at the start of its row.
for status in 0 1 2 3 4 5 '128+n'; do
  grep -qE "^ +${status//+/\\+} " "$work/page.txt" || fail "vantrel-update.1: no exit status $status"
done
grep -q 'file-changed' "$work/page.txt" && fail "vantrel-update.1 names file-changed, a code gone"
if [[ -n "${4:-}" ]]; then
  check_page "$pages/vantrel-update-gui.1" "$4" "EXIT STATUS" "USB Update" vantrel-update
fi

if (( failures > 0 )); then exit 1; fi
echo "manual pages: no warning, every option, section, exit status and code"
