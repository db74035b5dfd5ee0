#!/usr/bin/env bash
# Checks a built update.exe without running it:
#   check-program.sh resources WINDRES RC_CHECK EXE WORKDIR
#       decompiles its resources and compares them with res/
#   check-program.sh resources-altered WINDRES RC_CHECK EXE WORKDIR
#       the same comparison must fail once a style and a text are altered
#   check-program.sh imports OBJDUMP EXE
#       fails on an imported DLL outside those every Windows has
#   check-program.sh format OBJDUMP EXE ARCH MAX_BYTES
#       a GUI program for ARCH (i386 or x86-64), at most MAX_BYTES long
set -euo pipefail
what=$1; shift
case $what in
  resources)
    windres=$1 rc_check=$2 exe=$3 work=$4
    mkdir -p "$work"
    "$windres" -i "$exe" -O rc -o "$work/decompiled.rc"
    "$rc_check" "$work/decompiled.rc"
    ;;
  resources-altered)
    windres=$1 rc_check=$2 exe=$3 work=$4
    mkdir -p "$work"
    "$windres" -i "$exe" -O rc -o "$work/decompiled.rc"
    # The success label loses SS_CENTER; the Chinese bank's "USB" becomes "USC".
    sed -e 's/0x50020001, 81, 90/0x50020000, 81, 90/' -e 's/^\(  141, L"\)USB/\1USC/' \
      "$work/decompiled.rc" >"$work/altered.rc"
    if cmp -s "$work/decompiled.rc" "$work/altered.rc"; then echo "nothing was altered"; exit 1; fi
    if out=$("$rc_check" "$work/altered.rc" 2>&1); then echo "rc_check took the altered resources"; exit 1; fi
    echo "$out"
    grep -q "control 2 style" <<<"$out" && grep -q "string 141" <<<"$out"
    ;;
  imports)
    objdump=$1 exe=$2
    # The system's own DLLs; the compiler's runtime is linked in statically.
    allowed=" kernel32.dll user32.dll gdi32.dll comctl32.dll comdlg32.dll setupapi.dll hid.dll"
    allowed+=" advapi32.dll msvcrt.dll shell32.dll ole32.dll oleaut32.dll ws2_32.dll "
    dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
    [ -n "$dlls" ] || { echo "no imports found in $exe"; exit 1; }
    bad=0
    for dll in $dlls; do
      if [[ $allowed != *" $dll "* ]]; then
        echo "imports $dll, which is not part of Windows"; bad=1
      fi
    done
    echo "imports: $(echo $dlls)"
    exit $bad
    ;;
  format)
    objdump=$1 exe=$2 arch=$3 max=$4
    header=$("$objdump" -p "$exe")
    case $arch in
      i386) want="file format pei-i386" ;;
      x86-64) want="file format pei-x86-64" ;;
    esac
    grep -q "$want" <<<"$header" || { echo "not a $arch program: $(grep 'file format' <<<"$header")"; exit 1; }
    grep -Eq "^Subsystem[[:space:]]+0*2[[:space:]]" <<<"$header" || {
      echo "not a GUI program: $(grep '^Subsystem' <<<"$header")"; exit 1; }
    size=$(stat -c %s "$exe")
    echo "$arch GUI program, $size bytes"
    [ "$size" -le "$max" ] || { echo "larger than $max bytes"; exit 1; }
    ;;
  *) echo "unknown check $what"; exit 2 ;;
esac
