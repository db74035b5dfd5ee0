#!/usr/bin/env bash
# The command line under a zh_CN.GB18030 locale, made here with localedef
# into a folder of the test's own (LOCPATH), so the machine's locales stay
# as they are:
#  - an update, a failure, a usage error and --help say under GB18030 what
#    they say under zh_CN.UTF-8, byte for byte once read back as GB18030,
#    and no UTF-8 Chinese is left in them;
#  - --json stays UTF-8 whatever the locale;
#  - a file name in the locale's character set is shown as typed, and goes
#    into JSON as the same UTF-8; a Latin-1 name under UTF-8 is escaped in
#    text, replaced in JSON and said so.
# Skips (77) when this machine cannot make the locale.
#
#   charset-test.sh <vantrel-update> <make_dat> [<json-lines dir>]
#
# Its JSON documents are kept in the folder, when given, for the schema test
# to validate.
set -uo pipefail

program="$1"
make_dat="$2"
json_lines="${3:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-charset.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; exit 77; }

# --- the locale ---------------------------------------------------------------------
command -v localedef >/dev/null || skip "no localedef (Debian package libc-bin)"
command -v iconv >/dev/null || skip "no iconv (Debian package libc-bin)"
[[ -e /usr/share/i18n/locales/zh_CN ]] || skip "no zh_CN locale source (Debian package locales)"
[[ -e /usr/share/i18n/charmaps/GB18030.gz || -e /usr/share/i18n/charmaps/GB18030 ]] ||
  skip "no GB18030 character map (Debian package locales)"
mkdir -p "$work/locales"
localedef -i zh_CN -f GB18030 "$work/locales/zh_CN.GB18030" >"$work/localedef.log" 2>&1
[[ "$(LOCPATH="$work/locales" LC_ALL=zh_CN.GB18030 locale charmap 2>/dev/null)" == GB18030 ]] ||
  skip "localedef could not make zh_CN.GB18030: $(cat "$work/localedef.log")"

# --- firmware files for the simulated receiver (product 0x600A), and one for another product
dat() {  # file type
  "$make_dat" "$1" 0xD7 "$2" 0x4000 0x2000 || exit 1
}
dat "$work/fw.dat" 0x600A
dat "$work/other.dat" 0x6011
cp "$work/fw.dat" "$work/固件.dat"

# run <name> <locale> <expected status> <arguments...>: standard output and
# standard error into <name>.<locale>.out and .err
run() {
  local name="$1" locale="$2" want="$3" status
  shift 3
  (cd "$work" && env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LC_CTYPE LOCPATH="$work/locales" \
    LANG="$locale" "$program" "$@") >"$work/$name.$locale.out" 2>"$work/$name.$locale.err" </dev/null
  status=$?
  [[ $status == "$want" ]] ||
    fail "$name under $locale: exit status $status, expected $want: $(cat "$work/$name.$locale.err")"
}

gb=zh_CN.GB18030
utf=zh_CN.UTF-8
in_gb() { printf '%s' "$1" | iconv -f UTF-8 -t GB18030; }

cases=("update 0 --sim -y update fw.dat" "wrong-product 1 --sim -y update other.dat"
  "usage 2 --sim -y update" "help 0 --help")
for c in "${cases[@]}"; do
  read -r name want args <<<"$c"
  # shellcheck disable=SC2086
  run "$name" "$utf" "$want" $args
  # shellcheck disable=SC2086
  run "$name" "$gb" "$want" $args
  for stream in out err; do
    shown="$work/$name.$gb.$stream"
    if ! iconv -f GB18030 -t UTF-8 "$shown" >"$shown.read"; then
      fail "$name: standard $stream is no GB18030"
      continue
    fi
    cmp -s "$shown.read" "$work/$name.$utf.$stream" ||
      fail "$name: standard $stream under GB18030 says something else:"$'\n'"$(diff \
        "$work/$name.$utf.$stream" "$shown.read")"
    # Text beyond ASCII must have been converted.
    if LC_ALL=C grep -qP '[^\x00-\x7F]' "$work/$name.$utf.$stream" &&
       cmp -s "$shown" "$work/$name.$utf.$stream"; then
      fail "$name: standard $stream under GB18030 is the UTF-8 text unchanged"
    fi
  done
done
LC_ALL=C grep -qF "$(in_gb '升级成功')" "$work/update.$gb.out" ||
  fail "update: no success text in GB18030: $(cat "$work/update.$gb.out.read" 2>/dev/null)"
LC_ALL=C grep -qF "$(in_gb '固件文件适用于产品 0x6011，而接收器是产品 0x600A')" "$work/wrong-product.$gb.err" ||
  fail "wrong-product: $(iconv -f GB18030 -t UTF-8 "$work/wrong-product.$gb.err")"

# --- JSON stays UTF-8 -----------------------------------------------------------------
# 固件.dat as each locale's user names it: in UTF-8, and in GB18030.
cp "$work/fw.dat" "$work/$(in_gb '固件').dat"
run json "$utf" 0 --json info 固件.dat
run json "$gb" 0 --json info "$(in_gb '固件').dat"
cmp -s "$work/json.$utf.out" "$work/json.$gb.out" ||
  fail "--json under GB18030:"$'\n'"$(diff "$work/json.$utf.out" "$work/json.$gb.out")"
LC_ALL=C grep -qF '"file": "固件.dat"' "$work/json.$gb.out" ||
  fail "--json: no UTF-8 file name: $(cat "$work/json.$gb.out")"
grep -qF '"file_name_replaced": false' "$work/json.$gb.out" ||
  fail "--json: a GB18030 name said replaced: $(cat "$work/json.$gb.out")"

# --- names: the user's characters where the locale has them, escaped where not ----------
# The GB18030 name is shown under GB18030 as the user typed it, as the UTF-8
# name is under UTF-8.
run name "$utf" 0 info 固件.dat
run name "$gb" 0 info "$(in_gb '固件').dat"
LC_ALL=C grep -qF "$(in_gb '固件').dat" "$work/name.$gb.out" ||
  fail "info under GB18030: the name not as typed: $(od -c "$work/name.$gb.out" | head -5)"
iconv -f GB18030 -t UTF-8 "$work/name.$gb.out" | cmp -s - "$work/name.$utf.out" ||
  fail "info under GB18030 says something else:"$'\n'"$(diff "$work/name.$utf.out" \
    <(iconv -f GB18030 -t UTF-8 "$work/name.$gb.out"))"
# A Latin-1 name under UTF-8: escaped in text; replaced in JSON, and said.
latin="$(printf 'caf\xE9.dat')"
cp "$work/fw.dat" "$work/$latin"
run latin "$utf" 0 info "$latin"
LC_ALL=C grep -qF 'caf\xE9.dat' "$work/latin.$utf.out" ||
  fail "info: the Latin-1 name not escaped: $(od -c "$work/latin.$utf.out" | head -5)"
run latin-json "$utf" 0 --json info "$latin"
LC_ALL=C grep -qF '"file": "caf'$'\xEF\xBF\xBD''.dat"' "$work/latin-json.$utf.out" ||
  fail "--json: the Latin-1 name's byte not replaced: $(od -c "$work/latin-json.$utf.out" | head -5)"
grep -qF '"file_name_replaced": true' "$work/latin-json.$utf.out" ||
  fail "--json: the replacement not said: $(cat "$work/latin-json.$utf.out")"

if [[ -n "$json_lines" ]]; then
  mkdir -p "$json_lines"
  for doc in "$work/json.$utf.out" "$work/json.$gb.out" "$work/latin-json.$utf.out"; do
    [[ -s "$doc" ]] && cp "$doc" "$json_lines/charset.${doc##*/}.info.json"
  done
fi

if (( failures > 0 )); then exit 1; fi
echo "charset: GB18030 output reads as the UTF-8 locale's, names as typed, JSON stays UTF-8"
