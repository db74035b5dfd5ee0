#!/usr/bin/env bash
# Makes the folder that the 32-bit Wine tier lays over this machine's root in
# its guest: Debian's 32-bit Wine (wine32:i386, of the same version as the
# wine64 installed here) and the i386 libraries it needs, unpacked, never
# installed: this machine's own packages and its wine64 stay as they are.
# The only change here is the i386 architecture added to dpkg, which apt needs
# to download i386 packages.
#
#   wine32-layer.sh            prints the folder, making it when missing
#
# The folder is kept between runs (a fresh clone on the same machine finds
# it), under VU_WINE32_CACHE (/var/cache/vantrel-update/wine32), one per Wine
# version; a machine without it makes it from apt (about 200 MB to download).
# The packages unpacked into it are those apt would install with wine32:i386
# and are not installed here, plus the X, font and sound libraries Wine's
# 32-bit drivers load at run time (they are only recommended).
set -euo pipefail

say() { printf 'wine32-layer: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

cache="${VU_WINE32_CACHE:-/var/cache/vantrel-update/wine32}"
version="$(dpkg-query -W -f='${Version}' wine64 2>/dev/null)" ||
  die "wine64 is not installed (scripts/test.sh installs it)"
layer="$cache/layer-$version"
if [[ -f "$layer/.vu-complete" ]]; then
  echo "$layer"
  exit 0
fi
(( EUID == 0 )) || die "making $layer needs root (apt downloads, dpkg's i386 architecture)"

# What Wine's 32-bit half loads by name at run time: X and its extensions for
# windows, FreeType and fontconfig for text (the dialog's Chinese too).
readonly RUNTIME=(libx11-6 libxext6 libxrender1 libxi6 libxrandr2 libxcursor1 libxfixes3
  libxinerama1 libxcomposite1 libxxf86vm1 libfreetype6 libfontconfig1 libgnutls30 libudev1
  libdbus-1-3)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "adding the i386 architecture to dpkg (packages are downloaded, not installed)"
  dpkg --add-architecture i386
  apt-get update -qq
elif ! apt-cache show "wine32:i386=$version" >/dev/null 2>&1; then
  apt-get update -qq
fi
apt-cache show "wine32:i386=$version" >/dev/null 2>&1 ||
  die "apt has no wine32:i386 of version $version, the wine64 installed here"

debs="$cache/debs"
mkdir -p "$debs/partial"
packages=("wine32:i386=$version")
for p in "${RUNTIME[@]}"; do packages+=("$p:i386"); done
say "downloading wine32:i386 $version and its i386 libraries into $debs"
apt-get install --download-only -y -qq --no-install-recommends \
  -o Dir::Cache::archives="$debs" "${packages[@]}" >&2 ||
  die "apt could not download wine32:i386 and its libraries"

# Unpacked beside the final folder and renamed at the end: an interrupted
# run leaves no folder that looks complete.
work="$(mktemp -d "$cache/.layer.XXXXXX")"
trap 'rm -rf "$work"' EXIT
count=0
for deb in "$debs"/*_i386.deb; do
  dpkg -x "$deb" "$work"
  count=$((count + 1))
done
(( count > 0 )) || die "no i386 packages in $debs"
# This machine's /lib, /bin and /sbin are links into /usr: in the overlay a
# real folder of the layer would hide them.
for top in lib lib32 bin sbin; do
  [[ -d "$work/$top" && ! -L "$work/$top" ]] || continue
  mkdir -p "$work/usr/$top"
  cp -a "$work/$top/." "$work/usr/$top/"
  rm -rf "${work:?}/$top"
done
# The zlib DLL of Wine's 32-bit half, as the package's install script makes
# it from MinGW's (libz-mingw-w64, which wine64 brought here): marked as one
# of Wine's builtin DLLs at byte 64, which Wine requires of it.
zlib_in=/usr/i686-w64-mingw32/lib/zlib1.dll
zlib_out="$work/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"
[[ -f "$zlib_in" ]] || die "no $zlib_in (libz-mingw-w64)"
[[ -d "$(dirname "$zlib_out")" ]] || die "no $(dirname "$zlib_out") in wine32's libraries"
{
  head -c 64 "$zlib_in"
  printf 'Wine builtin DLL'
  head -c 16 /dev/zero
  tail -c +97 "$zlib_in"
} >"$zlib_out"
touch "$work/.vu-complete"
rm -rf "$layer"
mv "$work" "$layer"
trap - EXIT
say "unpacked $count packages into $layer"
echo "$layer"
