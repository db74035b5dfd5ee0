#!/usr/bin/env bash
# Builds the Debian packages as they ship: the programs in a build of their
# own as the release preset configures it (optimised, with Debian's
# hardening flags: VU_DPKG_BUILDFLAGS), in <build-dir>/deb; then one cpack run: the command line's (vantrel-update)
# and, when the desktop program is built, the dialog's (vantrel-update-gui).
# Checks their names, control fields, file lists, manual pages, every
# installed program's hardening and lintian's verdict; shows that the
# command line's package reaches no Qt library; then installs them with dpkg
# into a throw-away root whose package database holds only what they depend
# on: the command line alone first (it runs), the dialog refused while its
# command line is missing, then accepted; and purges both. Nothing outside a
# temporary directory and <build-dir>/deb is touched.
#
#   package-test.sh <source-dir> <build-dir> [gui]
set -euo pipefail

source_dir="$1"
build="$2/deb"
with_gui="${3:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/vu-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Warnings stay warnings there, as in a distribution's build: the suite's own
# builds are the ones that turn them into errors.
{ cmake -S "$source_dir" --preset release -B "$build" &&
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}"; } >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; echo "FAIL: the packages' build" >&2; exit 1; }

version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
arch="$(dpkg --print-architecture)"
[[ -n "$version" ]] || { echo "no package version in $build/CPackConfig.cmake" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
cli="$work/out/vantrel-update_${version}_${arch}.deb"
gui="$work/out/vantrel-update-gui_${version}_${arch}.deb"
debs=("$cli")
[[ -n "$with_gui" ]] && debs+=("$gui")
for deb in "${debs[@]}"; do
  [[ -f "$deb" ]] || { ls "$work/out" >&2; echo "FAIL: no $(basename "$deb")" >&2; exit 1; }
done
# One package per component, nothing else.
made="$(cd "$work/out" && ls -- *.deb | sort | tr '\n' ' ')"
want="$(for deb in "${debs[@]}"; do basename "$deb"; done | sort | tr '\n' ' ')"
[[ "$made" == "$want" ]] || fail "cpack made '$made', expected '$want'"

# --- control fields -----------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
# The packages a package depends on, one line each, alternatives joined by
# '|' ("a|b"), versions left out.
dependency_groups() {
  field "$1" Depends | tr ',' '\n' | sed -E 's/\([^)]*\)//g; s/ //g' | sed '/^$/d'
}
check_control() {  # deb package
  local deb="$1" package="$2"
  [[ "$(field "$deb" Package)" == "$package" ]] || fail "$package: Package is '$(field "$deb" Package)'"
  [[ "$(field "$deb" Version)" == "$version" ]] || fail "$package: Version is '$(field "$deb" Version)'"
  [[ "$(field "$deb" Architecture)" == "$arch" ]] ||
    fail "$package: Architecture is '$(field "$deb" Architecture)'"
  [[ -n "$(field "$deb" Description)" ]] || fail "$package: no Description"
}
check_control "$cli" vantrel-update
for dep in libudev1 libsystemd0; do
  [[ "$(field "$cli" Depends)" == *$dep* ]] || fail "Depends lacks $dep: '$(field "$cli" Depends)'"
done
dpkg-deb --ctrl-tarfile "$cli" | tar -t >"$work/control-files"
for script in postinst postrm; do
  grep -qx "./$script" "$work/control-files" || fail "no $script maintainer script"
done
if [[ -n "$with_gui" ]]; then
  check_control "$gui" vantrel-update-gui
  gui_depends="$(field "$gui" Depends)"
  for dep in "vantrel-update (= $version)" qt6-translations-l10n libqt6widgets6 \
    libqt6dbus6; do
    [[ "$gui_depends" == *"$dep"* ]] || fail "vantrel-update-gui: Depends lacks $dep: '$gui_depends'"
  done
fi

# --- the command line reaches no Qt -----------------------------------------------
# Neither through its own dependencies nor theirs, as apt would resolve them.
dependency_groups "$cli" | tr '|' '\n' >"$work/cli-depends"
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances $(cat "$work/cli-depends") 2>/dev/null |
  grep -oiE 'libqt[0-9a-z-]*|qt6-[a-z0-9-]*' | sort -u >"$work/cli-qt" || true
[[ ! -s "$work/cli-qt" ]] || fail "vantrel-update pulls in Qt: $(tr '\n' ' ' <"$work/cli-qt")"

# --- file lists ------------------------------------------------------------------
files_of() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -v '/$'; }
files_of "$cli" >"$work/cli-files"
for want in \
  /usr/bin/vantrel-update \
  /usr/lib/udev/rules.d/70-vantrel-receiver.rules \
  /usr/lib/tmpfiles.d/vantrel-update.conf \
  /usr/share/man/man1/vantrel-update.1.gz \
  /usr/share/bash-completion/completions/vantrel-update \
  /usr/share/doc/vantrel-update/copyright \
  /usr/share/doc/vantrel-update/changelog.gz \
  /usr/share/doc/vantrel-update/vantrel-update.schema.json \
  /usr/share/locale/zh_CN/LC_MESSAGES/vantrel-update.mo; do
  grep -qx "$want" "$work/cli-files" || fail "vantrel-update lacks $want"
done
grep -E 'gui|/applications/|/icons/' "$work/cli-files" >"$work/cli-desktop" || true
[[ ! -s "$work/cli-desktop" ]] ||
  fail "the desktop program's files in vantrel-update: $(tr '\n' ' ' <"$work/cli-desktop")"
all_files=("$work/cli-files")
if [[ -n "$with_gui" ]]; then
  files_of "$gui" >"$work/gui-files"
  for want in \
    /usr/bin/vantrel-update-gui \
    /usr/share/applications/vantrel-update-gui.desktop \
    /usr/share/metainfo/example.vantrel_update.gui.metainfo.xml \
    /usr/share/man/man1/vantrel-update-gui.1.gz \
    /usr/share/doc/vantrel-update-gui/copyright \
    /usr/share/doc/vantrel-update-gui/changelog.gz \
    /usr/share/icons/hicolor/scalable/apps/vantrel-update-gui.svg \
    /usr/share/icons/hicolor/{16x16,22x22,24x24,32x32,48x48,64x64,128x128,256x256}/apps/vantrel-update-gui.png; do
    grep -qx "$want" "$work/gui-files" || fail "vantrel-update-gui lacks $want"
  done
  # Each file in one package only.
  sort "$work/cli-files" "$work/gui-files" | uniq -d >"$work/both"
  [[ ! -s "$work/both" ]] || fail "files in both packages: $(tr '\n' ' ' <"$work/both")"
  all_files+=("$work/gui-files")
fi
# Only what a user's machine needs, and only where Debian wants it: no test
# programs or tools, nothing under /usr/local, /etc or /lib.
cat "${all_files[@]}" |
  grep -vE '^/usr/(bin|lib/udev/rules.d|lib/tmpfiles.d|share/(man|bash-completion|doc|applications|icons|locale|metainfo))/' \
  >"$work/unexpected" || true
[[ ! -s "$work/unexpected" ]] || fail "files where none belong: $(tr '\n' ' ' <"$work/unexpected")"
cat "${all_files[@]}" | grep -E '_tests?$|virtual-receiver|demo|icon-export' >"$work/extra" || true
[[ ! -s "$work/extra" ]] || fail "test, demo or build programs in a package: $(tr '\n' ' ' <"$work/extra")"

# --- hardening -------------------------------------------------------------------
# Every program a package installs, as installed (stripped): hardening-check
# says yes to each protection that Debian's flags give.
for deb in "${debs[@]}"; do
  tree="$work/hardening/$(basename "$deb" .deb)"
  mkdir -p "$tree"
  dpkg-deb -x "$deb" "$tree"
  checked=""
  while IFS= read -r -d '' file; do
    [[ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" == '177ELF' ]] || continue
    checked=yes
    report="$(hardening-check "$file" 2>&1 || true)"
    for line in "Position Independent Executable: yes" "Stack protected: yes" \
      "Fortify Source functions: yes" "Read-only relocations: yes" "Immediate binding: yes"; do
      grep -qF " $line" <<<"$report" ||
        fail "${file#"$tree"}: hardening-check lacks '$line':
$report"
    done
  done < <(find "$tree" -type f -print0)
  [[ -n "$checked" ]] || fail "no program in $(basename "$deb") to check"
done

# --- lintian ----------------------------------------------------------------------
for deb in "${debs[@]}"; do
  if ! lintian --pedantic --display-info --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
    fail "lintian reports errors in $(basename "$deb"):"
    cat "$work/lintian.log" >&2
  fi
  # Not a tag, of any level, on the hardening of the programs.
  grep -E 'hardening' "$work/lintian.log" >"$work/lintian-hardening.log" || true
  [[ ! -s "$work/lintian-hardening.log" ]] ||
    fail "lintian on the hardening of $(basename "$deb"): $(cat "$work/lintian-hardening.log")"
  # The manual pages are written by hand: not even a warning or a note on them.
  grep -E 'man(ual)?-?page|groff|/man/' "$work/lintian.log" >"$work/lintian-man.log" || true
  [[ ! -s "$work/lintian-man.log" ]] ||
    fail "lintian on the manual page of $(basename "$deb"): $(cat "$work/lintian-man.log")"
done

# --- install into a throw-away root, run, purge -------------------------------------
# The root's database holds, as installed, exactly the packages ours depend
# on (their entries copied from this machine's), so dpkg checks our
# dependencies for real.
root="$work/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$root/var/log"
: >"$admin/status"
# Of alternatives, the first one this machine has.
while read -r group; do
  found=""
  for dep in ${group//|/ }; do
    if dpkg-query -s "$dep" >>"$admin/status" 2>/dev/null; then found="$dep"; break; fi
  done
  [[ -n "$found" ]] || { fail "no package of '$group', a dependency, on this machine"; continue; }
  echo >>"$admin/status"
  # An empty file list: dpkg need not look for one.
  : >"$admin/info/$(dpkg-query -W -f='${binary:Package}' "$found").list"
done < <(for deb in "${debs[@]}"; do dependency_groups "$deb"; done | grep -vx 'vantrel-update' | sort -u)
dpkg_root=(dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless)
installed() { [[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]; }
# step <what> <expect: ok|refused> <dpkg arguments...>: one line per step in
# $work/steps, in the order they ran.
step() {
  local what="$1" expect="$2" got=ok
  shift 2
  "${dpkg_root[@]}" "$@" >"$work/dpkg.log" 2>&1 || got=refused
  echo "$what: $got" >>"$work/steps"
  [[ "$got" == "$expect" ]] || fail "$what: dpkg $* $got, expected $expect: $(cat "$work/dpkg.log")"
}

step "install vantrel-update" ok -i "$cli"
installed vantrel-update || fail "vantrel-update not installed"
got="$("$root/usr/bin/vantrel-update" --version)" || fail "the installed program failed"
[[ "$got" == "vantrel-update $version" ]] || fail "--version says '$got'"
# It runs without a Qt library, here or linked.
ldd "$root/usr/bin/vantrel-update" | grep -i qt && fail "vantrel-update links Qt"
"$root/usr/bin/vantrel-update" --sim list >"$work/list.txt" 2>&1 ||
  fail "vantrel-update --sim list: $(cat "$work/list.txt")"

if [[ -n "$with_gui" ]]; then
  # Without its command line the dialog's package is refused, then taken.
  step "remove vantrel-update" ok -r vantrel-update
  step "install vantrel-update-gui alone" refused -i "$gui"
  installed vantrel-update-gui && fail "vantrel-update-gui installed without vantrel-update"
  step "purge the half-installed vantrel-update-gui" ok -P vantrel-update-gui
  step "install vantrel-update" ok -i "$cli"
  step "install vantrel-update-gui" ok -i "$gui"
  installed vantrel-update-gui || fail "vantrel-update-gui not installed"
  got="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/vantrel-update-gui" --version)" ||
    fail "the installed dialog program failed"
  [[ "$got" == "vantrel-update-gui $version" ]] || fail "vantrel-update-gui --version says '$got'"
  # The command line cannot go while the dialog needs it.
  step "purge vantrel-update under vantrel-update-gui" refused -P vantrel-update
  step "purge vantrel-update-gui" ok -P vantrel-update-gui
fi
step "purge vantrel-update" ok -P vantrel-update

# Each manual page shows every option of its program's --help; the command
# line's also its commands and the exit status.
man_words() {  # page program extra words...
  local page="$1" program="$2"
  shift 2
  MANWIDTH=200 man -l "$page" 2>/dev/null | col -b >"$work/man.txt"
  for word in "$@" $("$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$word" "$work/man.txt" || fail "$(basename "$page") does not mention $word"
  done
}
mkdir -p "$work/pages"
dpkg-deb -x "$cli" "$work/pages"
man_words "$work/pages/usr/share/man/man1/vantrel-update.1.gz" "$work/pages/usr/bin/vantrel-update" \
  list info update "EXIT STATUS"
if [[ -n "$with_gui" ]]; then
  dpkg-deb -x "$gui" "$work/pages"
  man_words "$work/pages/usr/share/man/man1/vantrel-update-gui.1.gz" \
    "$work/pages/usr/bin/vantrel-update-gui" "EXIT STATUS"
fi

left="$(find "$root" -type f ! -path "$root/var/*")"
[[ -z "$left" ]] || fail "files left after purging: $left"
expected_steps="install vantrel-update: ok"
[[ -n "$with_gui" ]] && expected_steps+="
remove vantrel-update: ok
install vantrel-update-gui alone: refused
purge the half-installed vantrel-update-gui: ok
install vantrel-update: ok
install vantrel-update-gui: ok
purge vantrel-update under vantrel-update-gui: refused
purge vantrel-update-gui: ok"
expected_steps+="
purge vantrel-update: ok"
[[ "$(cat "$work/steps")" == "$expected_steps" ]] ||
  fail "dpkg steps were:
$(cat "$work/steps")
expected:
$expected_steps"

if (( failures > 0 )); then exit 1; fi
echo "packages $(for deb in "${debs[@]}"; do basename "$deb"; done | tr '\n' ' '): built, lintian clean of errors, installed, ran, purged"
