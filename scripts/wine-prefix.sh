#!/usr/bin/env bash
# Creates a Wine prefix for the Windows build's programs and tests:
#   wine-prefix.sh WINE PREFIX [DPI]
# DPI (96 unless given) is the display's, as a user's display settings say;
# the desktop grows with it (800x600 at 96 DPI).
# WINEPREFIX and WINEDEBUG come from the caller's environment. The dialog's
# font is mapped to a CJK font that Debian installs, so Chinese texts render.
set -euo pipefail
wine=$1 prefix=$2 dpi=${3:-96}
export WINEPREFIX=$prefix
rm -rf "$prefix"
mkdir -p "$prefix"
# No display is needed to create the prefix.
DISPLAY= "$wine" wineboot --init >/dev/null 2>&1
for face in "宋体" "SimSun" "MS Shell Dlg" "MS Shell Dlg 2"; do
  DISPLAY= "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ \
    /d "WenQuanYi Micro Hei" /f >/dev/null 2>&1
done
# Wine's HID driver reads HID devices through hidraw only, as the updater's
# tests on a real kernel need (its SDL bus would claim game controllers).
DISPLAY= "$wine" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' \
  /t REG_DWORD /d 0 /f >/dev/null 2>&1
# Windows get their frames and captions from Wine itself, in a desktop of
# its own, whatever the X server runs (the tests' Xvfb has no window manager).
DISPLAY= "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default /f \
  >/dev/null 2>&1
DISPLAY= "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ \
  /d "$((800 * dpi / 96))x$((600 * dpi / 96))" /f >/dev/null 2>&1
DISPLAY= "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
  >/dev/null 2>&1
"$(dirname "$wine")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
