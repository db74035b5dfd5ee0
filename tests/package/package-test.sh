#!/usr/bin/env bash
# Builds the Debian package from a build directory, checks its name, control
# fields, file list, manual page and lintian's verdict, then installs it with
# dpkg into a throw-away root, runs the installed program, and purges it
# again. Nothing outside a temporary directory is touched.
#
#   package-test.sh <build-dir> [<file the package must also hold>...]
set -euo pipefail

build="$1"
shift
also=("$@")
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
arch="$(dpkg --print-architecture)"
[[ -n "$version" ]] || { echo "no package version in $build/CPackConfig.cmake" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb="$work/out/vantrel-update_${version}_${arch}.deb"
[[ -f "$deb" ]] || { ls "$work/out" >&2; echo "FAIL: no $(basename "$deb")" >&2; exit 1; }

# --- control fields -----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == vantrel-update ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "Version is '$(field Version)'"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Depends)" == *libudev1* ]] || fail "Depends lacks libudev1: '$(field Depends)'"
dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$work/control-files"
for script in postinst postrm; do
  grep -qx "./$script" "$work/control-files" || fail "no $script maintainer script"
done

# --- file list ------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/files"
for want in \
  /usr/bin/vantrel-update \
  /usr/lib/udev/rules.d/70-vantrel-receiver.rules \
  /usr/share/man/man1/vantrel-update.1.gz \
  /usr/share/bash-completion/completions/vantrel-update \
  /usr/share/doc/vantrel-update/copyright \
  /usr/share/doc/vantrel-update/changelog.gz \
  /usr/share/locale/zh_CN/LC_MESSAGES/vantrel-update.mo "${also[@]}"; do
  grep -qx "$want" "$work/files" || fail "the package lacks $want"
done
# Only what a user's machine needs, and only where Debian wants it: no test
# programs or tools, nothing under /usr/local, /etc or /lib.
grep -v '/$' "$work/files" |
  grep -vE '^/usr/(bin|lib/udev/rules.d|share/(man|bash-completion|doc|applications|icons|locale|metainfo))/' \
  >"$work/unexpected" || true
[[ ! -s "$work/unexpected" ]] || fail "files where none belong: $(tr '\n' ' ' <"$work/unexpected")"
grep -E '_tests?$|virtual-receiver|demo' "$work/files" >"$work/extra" || true
[[ ! -s "$work/extra" ]] || fail "test or demo programs in the package: $(tr '\n' ' ' <"$work/extra")"

# --- lintian ----------------------------------------------------------------------
if ! lintian --fail-on error "$deb" \
    >"$work/lintian.log" 2>&1; then
  fail "lintian reports errors:"
  cat "$work/lintian.log" >&2
fi

# --- install into a throw-away root, run, purge -------------------------------------
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
: >"$root/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless
  --force-depends)
"${dpkg_root[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
[[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' vantrel-update)" == \
  "install ok installed" ]] || fail "not installed: $(cat "$work/dpkg.log")"
got="$("$root/usr/bin/vantrel-update" --version)" || fail "the installed program failed"
[[ "$got" == "vantrel-update $version" ]] || fail "--version says '$got'"

# The manual page shows every command, every option of --help and the exit status.
MANWIDTH=200 man -l "$root/usr/share/man/man1/vantrel-update.1.gz" 2>/dev/null | col -b \
  >"$work/man.txt"
for word in list info update "Exit status" \
  $("$root/usr/bin/vantrel-update" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  grep -qF -- "$word" "$work/man.txt" || fail "the manual page does not mention $word"
done

"${dpkg_root[@]}" -P vantrel-update >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -P"; }
left="$(find "$root" -type f ! -path "$root/var/*")"
[[ -z "$left" ]] || fail "files left after purging: $left"

if (( failures > 0 )); then exit 1; fi
echo "package $(basename "$deb"): built, lintian clean of errors, installed, ran, purged"
