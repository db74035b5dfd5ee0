#!/usr/bin/env bash
# The Windows installer, read by msitools and installed under wine64 in a
# Wine prefix of its own, made here:
#   msi-test.sh WINE WORKDIR VERSION MSI64 STAGE64 MAKE_MSI [MSI32]
# VERSION is the project's; STAGE64 holds the programs MSI64 was made from,
# MAKE_MSI makes a newer package from them. MSI32, when given, is installed
# first and must be replaced by the 64-bit one; without it the rest runs and
# the test ends as skipped (77).
#
# After each step the script writes down what the installer left: every file
# and folder named Vantrel (the Start menu, user's or all users', as START
# MENU), each entry of "Apps" with its version, the PATH entries, the
# product's registry key; the record must be the expected one.
set -eEuo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND"' ERR
wine=$1 work=$2 version=$3 msi64=$4 stage64=$5 make_msi=$6 msi32=${7:-}
upgrade_code='{725E233B-CD37-4EFE-A256-8F8F569698EB}'
export WINEPREFIX=$work/prefix WINEDEBUG=-all DISPLAY=
# No menu entries or file types for the machine that runs the test.
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
fail() { echo "FAIL: $*"; exit 1; }
if [ -n "$msi32" ] && [ ! -f "$msi32" ]; then
  echo "no 32-bit package at $msi32"
  msi32=
fi
msi64=$(realpath "$msi64") stage64=$(realpath "$stage64") make_msi=$(realpath "$make_msi")
[ -z "$msi32" ] || msi32=$(realpath "$msi32")
rm -rf "$work"
mkdir -p "$work"

# --- the packages, read without installing ------------------------------------
check_package() {
  local msi=$1 template=$2 want_version=$3 stage=$4
  local tables props
  tables=$(msiinfo tables "$msi") || fail "msiinfo cannot read $msi"
  for table in File Component Directory Shortcut Environment Upgrade Registry; do
    grep -qx "$table" <<<"$tables" || fail "$msi has no $table table"
  done
  props=$(msiinfo export "$msi" Property | tr -d '\r')
  grep -qx "ProductVersion	$want_version" <<<"$props" || fail "$msi: not version $want_version"
  grep -qix "UpgradeCode	$upgrade_code" <<<"$props" || fail "$msi: another upgrade code"
  grep -qx 'ALLUSERS	1' <<<"$props" || fail "$msi: not for every user"
  msiinfo suminfo "$msi" | grep -qx "Template: $template;1033" || fail "$msi: not for $template"
  msiinfo export "$msi" Environment | tr -d '\r' | grep -qx 'PathEntry	=-\*PATH	\[~\];\[BINDIR\]	CommandLine' \
    || fail "$msi: the command line's folder is not appended to the system PATH"
  msiinfo export "$msi" Upgrade | tr -d '\r' | grep -q '	513		WIX_UPGRADE_DETECTED$' \
    || fail "$msi: the same version does not replace an installed one"
  # The files it holds are the build's programs, byte for byte.
  local out=$work/extracted-$template
  mkdir -p "$out"
  (cd "$out" && msiextract "$msi" >/dev/null) || fail "msiextract cannot unpack $msi"
  local program got
  for program in "$stage"/*.exe; do
    got=$(find "$out" -name "$(basename "$program")" -type f)
    if [ -z "$got" ] || ! cmp -s "$got" "$program"; then
      fail "$msi: $(basename "$program") is not the build's"
    fi
  done
}
check_package "$msi64" x64 "$version" "$stage64"

# A newer package from the same programs: the third field of the version up.
IFS=. read -r major minor patch _ <<<"$version"
newer=$major.$minor.$((patch + 1)).0
cp -r "$stage64" "$work/newer"
"$make_msi" x64 "$newer" "$work/newer" "$work/newer.msi" "$work/newer.zip" >/dev/null 2>&1 \
  || fail "the newer package was not made"
check_package "$work/newer.msi" x64 "$newer" "$stage64"

# --- installed under Wine --------------------------------------------------------
"$wine" wineboot --init >/dev/null 2>&1

record=$work/record
state() {
  echo "== $1"
  (cd "$WINEPREFIX/drive_c" && find . -ipath '*vantrel*' ! -path './windows/Installer/*') \
    | sed -e 's|^\./||' -e 's|^users/[^/]*/AppData/Roaming/Microsoft/Windows/Start Menu/|START MENU/|' \
          -e 's|^ProgramData/Microsoft/Windows/Start Menu/|START MENU/|' | LC_ALL=C sort
  # "Apps" lists both registry views; a 32-bit package writes to the 32-bit
  # one (Wow6432Node).
  local view
  for view in "" Wow6432Node\\; do
    # A view without the key (no 32-bit product yet) lists nothing.
    { "$wine" reg query "HKLM\\Software\\${view}Microsoft\\Windows\\CurrentVersion\\Uninstall" /s \
        || true; } | tr -d '\r' | awk -v view="${view:+ (32-bit)}" '/^HKEY/ { name = "" }
          $1 == "DisplayName" { sub(/^ *DisplayName +REG_SZ +/, ""); name = $0 }
          $1 == "DisplayVersion" && name ~ /Vantrel/ { print "app " name " " $3 view }'
  done
  "$wine" cmd /c 'echo %PATH%' | tr -d '\r' | tr ';' '\n' | grep -i vantrel | sed 's/^/path /' || true
  # The command line, where a package holds it, found through PATH as
  # Windows finds a program (Wine's cmd would stop at the empty PATH entries
  # that Wine's installer leaves where it took an entry out).
  if [ -f "$stage64/vantrel-update.exe" ] && [ -n "$(find "$WINEPREFIX/drive_c" -name vantrel-update.exe)" ]; then
    "$wine" vantrel-update --version 2>&1 | tr -d '\r' | sed 's/^/run /' || true
  fi
  for view in "" Wow6432Node\\; do
    if "$wine" reg query "HKLM\\Software\\${view}Vantrel Update" >/dev/null 2>&1; then
      echo "key HKLM\\Software\\${view}Vantrel Update"
    fi
  done
}
msiexec() {
  local status=0
  "$wine" msiexec "$@" /qn || status=$?
  echo "msiexec $1 $(basename "${2//\\//}"): $status"
}
win() { echo "Z:${1//\//\\}"; }

# What an installed package leaves: installed ROOT STAGE VERSION VIEW, with
# ROOT the folder under C:, VIEW the registry view ("" or Wow6432Node\).
installed() {
  local root=$1 stage=$2 app_version=$3 view=$4
  echo "$root"
  echo "$root/bin"
  [ ! -f "$stage/vantrel-update.exe" ] || echo "$root/bin/vantrel-update.exe"
  echo "$root/update.exe"
  echo "START MENU/Programs/Vantrel Update.lnk"
  echo "app Vantrel Update $app_version${view:+ (32-bit)}"
  echo "path C:\\${root//\//\\}\\bin\\"
  # The host's wine64 runs no 32-bit program: only the 64-bit one answers.
  [ ! -f "$stage/vantrel-update.exe" ] || [ -n "$view" ] || echo "run vantrel-update $version"
  echo "key HKLM\\Software\\${view}Vantrel Update"
}
expected=$work/expected
: >"$expected"
: >"$record"
if [ -n "$msi32" ]; then
  check_package "$msi32" Intel "$version" "$(dirname "$msi32")/x86"
  {
    msiexec /i "$(win "$msi32")"
    state "the 32-bit package installed"
  } >>"$record"
  {
    echo "msiexec /i $(basename "$msi32"): 0"
    echo "== the 32-bit package installed"
    installed "Program Files (x86)/Vantrel Update" "$(dirname "$msi32")/x86" "$version" 'Wow6432Node\'
  } >>"$expected"
  cmp -s "$WINEPREFIX/drive_c/Program Files (x86)/Vantrel Update/update.exe" \
    "$(dirname "$msi32")/x86/update.exe" || fail "the installed 32-bit update.exe is not the build's"
fi
{
  msiexec /i "$(win "$msi64")"
  state "the 64-bit package installed"
} >>"$record"
cmp -s "$WINEPREFIX/drive_c/Program Files/Vantrel Update/update.exe" "$stage64/update.exe" \
  || fail "the installed update.exe is not the build's"
{
  msiexec /i "$(win "$work/newer.msi")"
  state "a newer package installed over it"
  msiexec /i "$(win "$msi64")"
  state "the older package refused"
  msiexec /x "$(win "$work/newer.msi")"
  state "removed"
} >>"$record"
{
  echo "msiexec /i $(basename "$msi64"): 0"
  echo "== the 64-bit package installed"
  installed "Program Files/Vantrel Update" "$stage64" "$version" ""
  echo "msiexec /i newer.msi: 0"
  echo "== a newer package installed over it"
  installed "Program Files/Vantrel Update" "$stage64" "$newer" ""
  # 1603, the installation failed (the downgrade message), as Unix's 8 bits.
  echo "msiexec /i $(basename "$msi64"): $((1603 & 255))"
  echo "== the older package refused"
  installed "Program Files/Vantrel Update" "$stage64" "$newer" ""
  echo "msiexec /x newer.msi: 0"
  echo "== removed"
} >>"$expected"
"$(dirname "$wine")/wineserver" -k 2>/dev/null || true
if ! diff -u "$expected" "$record"; then
  fail "the installer did not do what was expected (- expected, + what happened)"
fi
cat "$record"
if [ -z "$msi32" ]; then
  echo "SKIPPED: no 32-bit package (build the windows-x86 preset first)"
  exit 77
fi
echo "PASS"
