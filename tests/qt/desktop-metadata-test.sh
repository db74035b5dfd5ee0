#!/usr/bin/env bash
# The desktop program's entries for menus and software centres: the
# .desktop entry by desktop-file-validate, the AppStream metainfo by
# appstreamcli (no network), and what neither tool can know: the USB IDs the
# metainfo provides are the receiver's two, as the udev rule names them; its
# launchable is the .desktop entry; each screenshot it names is one the Qt
# screenshot test took in this run, in the language it is marked with.
#
#   desktop-metadata-test.sh DESKTOP METAINFO UDEV_RULE SCREENSHOT_DIR
#
# Exit status 77 (skipped) when desktop-file-validate or appstreamcli is
# missing (scripts/test.sh installs both).
set -euo pipefail
desktop=$1 metainfo=$2 rule=$3 shots=$4

for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool (desktop-file-utils, appstream)"; exit 77; }
done
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
# Warnings too: a software centre shows what the metainfo says.
out=$(appstreamcli validate --no-net --pedantic --explain "$metainfo" 2>&1) ||
  fail "appstreamcli validate: $out"
grep -E '^[EW]:' <<<"$out" && fail "appstreamcli warns: $(grep -E '^[EW]:' <<<"$out")"
echo "$out" | tail -n 1

# The values the checks below read, from the XML as a software centre does.
xml_values() {  # element [attribute-filter]
  python3 - "$metainfo" "$@" <<'EOF'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
lang = '{http://www.w3.org/XML/1998/namespace}lang'
for e in root.iter(sys.argv[2]):
    print((e.get(lang) or '-') + ' ' + (e.text or '').strip())
EOF
}

# The receiver's IDs, application mode and boot loader, from the udev rule.
vendor=$(sed -n 's/.*ATTRS{idVendor}=="\([0-9a-fA-F]*\)".*/\1/p' "$rule" | tr a-f A-F)
products=$(sed -n 's/.*ATTRS{idProduct}=="\([0-9a-fA-F|]*\)".*/\1/p' "$rule" | tr a-f A-F | tr '|' ' ')
[ -n "$vendor" ] && [ -n "$products" ] || fail "no vendor or product IDs in $rule"
want=$(for p in $products; do echo "- usb:v${vendor}p${p}d*"; done | sort)
got=$(xml_values modalias | sort)
[ "$got" == "$want" ] || fail "modaliases '$(echo $got)', the receiver's are '$(echo $want)'"

got=$(xml_values launchable)
[ "$got" == "- $(basename "$desktop")" ] || fail "launchable '$got', the entry is $(basename "$desktop")"

# Published under the names the screenshot test gives them: en-*, zh-*.
count=0
while read -r lang url; do
  name=${url##*/}
  case $lang in
    -) prefix=en ;;
    zh_CN) prefix=zh ;;
    *) fail "screenshot $name for language $lang, which the dialog has no texts for"; continue ;;
  esac
  [[ $name == "$prefix"-* ]] || fail "screenshot $name is marked $lang"
  [ -s "$shots/$name" ] || fail "screenshot $name: the Qt screenshot test made no $shots/$name"
  count=$((count + 1))
done < <(xml_values image)
[ "$count" -gt 0 ] || fail "no screenshots"

[ "$failures" -eq 0 ] || exit 1
echo "desktop entry, metainfo, modaliases ($(sed "s/- //" <<<"$want" | tr "\n" " ")) and $count screenshots checked"
