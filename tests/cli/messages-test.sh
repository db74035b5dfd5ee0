#!/usr/bin/env bash
# The command line's own messages in Chinese (PRC):
#  - the catalogue holds a valid translation of every message the sources
#    mark (a message added without one fails here);
#  - under LANG=zh_CN.UTF-8 a whole update, a failed one, a usage error and
#    --help show no English sentence, and say what they say in Chinese;
#  - the language follows the dialog's rule: zh_TW, or LANGUAGE=zh_CN under
#    the C locale, stay English.
#
#   messages-test.sh <vantrel-update> <source-dir> <make_dat>
set -uo pipefail

program="$1"
src="$2"
make_dat="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-zh.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- the catalogue covers the sources -------------------------------------------
mapfile -t sources < <(cd "$src" && grep -rlE '\bTr(Format)?\(' --include='*.cpp' --include='*.h' \
  app platform res firmware ui hid protocol diag | grep -v '^res/messages\.')
(cd "$src" && xgettext --language=C++ --from-code=UTF-8 --keyword=Tr --keyword=TrFormat \
  --flag=TrFormat:1:c-format -o "$work/messages.pot" "${sources[@]}") || fail "xgettext"
msgcmp "$src/po/zh_CN.po" "$work/messages.pot" 2>"$work/msgcmp.log" ||
  fail "messages without a translation in po/zh_CN.po: $(cat "$work/msgcmp.log")"
msgfmt --check --statistics -o /dev/null "$src/po/zh_CN.po" 2>"$work/msgfmt.log" ||
  fail "po/zh_CN.po: $(cat "$work/msgfmt.log")"
grep -qE 'fuzzy|untranslated' "$work/msgfmt.log" && fail "po/zh_CN.po: $(cat "$work/msgfmt.log")"

# --- the terminal under a Chinese locale --------------------------------------------
# A firmware file for the simulated receiver (product 0x600A, zone at 0x4000),
# and one for another product.
dat() {  # file type
  "$make_dat" "$1" 0xD7 "$2" 0x4000 0x2000 || exit 1
}
dat "$work/fw.dat" 0x600A
dat "$work/other.dat" 0x6011

# run <name> <expected status> <environment...> -- <arguments...>
run() {
  local name="$1" want="$2" envs=() status
  shift 2
  while [[ "$1" != -- ]]; do envs+=("$1"); shift; done
  shift
  (cd "$work" && env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG "${envs[@]}" \
    "$program" "$@") >"$work/$name.txt" 2>&1 </dev/null
  status=$?
  [[ $status == "$want" ]] || fail "$name: exit status $status, expected $want: $(cat "$work/$name.txt")"
}

# Two English words in a row, once the names that are not translated are
# taken out: the program's, the options', the title and the files'.
english_in() {
  sed -E -e "s#$work/##g" -e 's/vantrel-update|Vantrel Update v[0-9.]+//g' \
    -e 's/--[a-z-]+(=[A-Z]+)?//g' -e 's/\[y\/N\]//g' -e 's/[A-Za-z0-9_-]+\.dat//g' "$1" |
    grep -noE '[A-Za-z]{2,}[[:space:],;:.]+[A-Za-z]{2,}' || true
}

zh=(LANG=zh_CN.UTF-8)
run update 0 "${zh[@]}" -- --sim -y update fw.dat
run boot-update 0 "${zh[@]}" -- --sim --sim-boot -y update fw.dat
run wrong-product 1 "${zh[@]}" -- --sim -y update other.dat
run missing-file 1 "${zh[@]}" -- --sim -y update none.dat
run usage 2 "${zh[@]}" -- --sim -y update
run help 0 "${zh[@]}" -- --help
for name in update boot-update wrong-product missing-file usage help; do
  found="$(english_in "$work/$name.txt")"
  [[ -z "$found" ]] || fail "$name: English under zh_CN: $found"$'\n'"$(cat "$work/$name.txt")"
done
grep -q '升级成功' "$work/update.txt" || fail "update: no success text: $(cat "$work/update.txt")"
grep -q '接收器已回到应用模式' "$work/update.txt" || fail "update: $(cat "$work/update.txt")"
# Found in its boot loader, the receiver's version is not known.
grep -q '升级新固件 2.15 当前版本为 未知（引导程序）' "$work/boot-update.txt" ||
  fail "boot-update: $(cat "$work/boot-update.txt")"
grep -q '固件文件适用于产品 0x6011，而接收器是产品 0x600A' "$work/wrong-product.txt" ||
  fail "wrong-product: $(cat "$work/wrong-product.txt")"
grep -q '无法读取 none.dat：文件不存在' "$work/missing-file.txt" ||
  fail "missing-file: $(cat "$work/missing-file.txt")"
grep -q 'update 需要一个文件' "$work/usage.txt" || fail "usage: $(cat "$work/usage.txt")"

# --- the same language rule as the dialog ---------------------------------------------
run tw 2 LANG=zh_TW.UTF-8 -- --frobnicate
run c-locale 2 LANG=C LANGUAGE=zh_CN -- --frobnicate
run language-first 2 LANG=en_US.UTF-8 LANGUAGE=zh_CN:en -- --frobnicate
grep -q 'unknown option --frobnicate' "$work/tw.txt" || fail "zh_TW: $(cat "$work/tw.txt")"
grep -q 'unknown option --frobnicate' "$work/c-locale.txt" || fail "C: $(cat "$work/c-locale.txt")"
grep -q '未知选项 --frobnicate' "$work/language-first.txt" ||
  fail "LANGUAGE=zh_CN: $(cat "$work/language-first.txt")"

if (( failures > 0 )); then exit 1; fi
echo "messages: every message translated; no English under zh_CN; the dialog's language rule"
