#!/usr/bin/env bash
# Makes the Windows installer and the zip for one architecture from the
# programs in a folder of their own:
#   make-msi.sh ARCH VERSION DIR OUT.msi OUT.zip
# ARCH is x64 or x86; DIR holds update.exe and, once it is built,
# vantrel-update.exe. wixl (msitools) reads vantrel-update.wxs beside this
# script; msibuild then adds what that wixl cannot say: the command line's
# folder on the system PATH, appended at install and taken out again at
# removal, and a same-version upgrade (the installer compares three fields
# of the version, the project has four), so any later build, or the other
# architecture's package, replaces what is installed.
set -euo pipefail
arch=$1 version=$2 dir=$3 msi=$4 zip=$5
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$dir/update.exe" ] || { echo "no update.exe in $dir"; exit 1; }
command_line=
[ -f "$dir/vantrel-update.exe" ] && command_line=vantrel-update.exe
# wixl takes the files' sources relative to the .wxs it reads.
cp "$here/vantrel-update.wxs" "$dir/"
rm -f "$msi.tmp"
(cd "$dir" && wixl -a "$arch" -D Arch="$arch" -D Version="$version" -D Dialog=update.exe \
  -D CommandLine="$command_line" -o "$msi.tmp" vantrel-update.wxs)
query() { msibuild "$msi.tmp" -q "$1"; }
query 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)'
query "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`) VALUES ('PathEntry', '=-*PATH', '[~];[BINDIR]', 'CommandLine')"
query "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)"
query "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)"
# The row that removes older versions takes the same version too (its
# attributes are in the table's key, so the table is written anew).
tables=$(mktemp -d)
trap 'rm -rf "$tables"' EXIT
msiinfo export "$msi.tmp" Upgrade | awk -F '\t' -v OFS='\t' \
  '$7 ~ /^WIX_UPGRADE_DETECTED\r?$/ { $5 = 513 } { print }' >"$tables/Upgrade.idt"
grep -q '	513		WIX_UPGRADE_DETECTED' "$tables/Upgrade.idt" || { echo "no upgrade row to change"; exit 1; }
msibuild "$msi.tmp" -i "$tables/Upgrade.idt"
mv "$msi.tmp" "$msi"
# The zip: the same programs for those who want no installer.
rm -f "$zip"
(cd "$dir" && cmake -E tar cf "$zip" --format=zip update.exe $command_line)
