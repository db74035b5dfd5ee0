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
#   check-program.sh minimum-version OBJDUMP EXE TABLE
#       the Windows version in its header (system and subsystem) is at least
#       the newest one its imports need, by TABLE (dll, function, version);
#       an import TABLE does not know fails too
#   check-program.sh minimum-version-altered OBJDUMP EXE TABLE WORKDIR
#       the same check must fail on a copy whose header says Windows 4.0,
#       and with a TABLE that lacks one of the imports
set -euo pipefail
what=$1; shift

# "dll function" per imported function, the DLL in lower case.
imports_of() {
  "$1" -p "$2" | awk '/DLL Name:/ { dll = tolower($3) }
    /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ { print dll, $3 }'
}

# The header's versions against the imports': prints what it found, fails
# on an unknown import or a header older than an import.
check_minimum_version() {
  local objdump=$1 exe=$2 table=$3 header
  header=$("$objdump" -p "$exe" | grep -E '^(Major|Minor)(OSystem|Subsystem)Version' || true)
  imports_of "$objdump" "$exe" | HEADER=$header awk '
    function number(v,  p) { split(v, p, "."); return p[1] * 100 + p[2] }
    FNR == NR { if ($0 !~ /^#/ && NF == 3) known[$1 " " $2] = $3; next }
    {
      key = $1 " " $2
      if (!(key in known)) { print "no Windows version known for " $1 " " $2 " (add it to the table)"; bad = 1; next }
      count++
      if (number(known[key]) > number(need)) { need = known[key]; by = key }
    }
    END {
      if (count == 0) { print "no imports found"; exit 1 }
      n = split(ENVIRON["HEADER"], lines, "\n")
      for (i = 1; i <= n; i++) {
        split(lines[i], f, /[ \t]+/)
        if (f[1] == "MajorOSystemVersion") os_major = f[2]
        if (f[1] == "MinorOSystemVersion") os_minor = f[2]
        if (f[1] == "MajorSubsystemVersion") sub_major = f[2]
        if (f[1] == "MinorSubsystemVersion") sub_minor = f[2]
      }
      sysv = os_major "." os_minor; subv = sub_major "." sub_minor
      printf "imports need Windows %s (%s); the header says system %s, subsystem %s\n", need, by, sysv, subv
      if (number(sysv) < number(need)) { print "the header'"'"'s system version " sysv " is older than " need; bad = 1 }
      if (number(subv) < number(need)) { print "the header'"'"'s subsystem version " subv " is older than " need; bad = 1 }
      exit bad
    }' "$table" -
}

# Writes a 16-bit little-endian value at a byte offset of a file.
poke16() {
  printf "\\x$(printf %02x $(($3 & 255)))\\x$(printf %02x $(($3 >> 8)))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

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
  minimum-version)
    check_minimum_version "$1" "$2" "$3"
    ;;
  minimum-version-altered)
    objdump=$1 exe=$2 table=$3 work=$4
    mkdir -p "$work"
    # The system and subsystem versions of the optional header (the same
    # offsets in PE32 and PE32+) set back to 4.0, as the program once had.
    cp "$exe" "$work/old-header.exe"
    pe=$(od -An -tu4 -j60 -N4 "$exe" | tr -d ' ')
    optional=$((pe + 24))
    for at in 40 48; do poke16 "$work/old-header.exe" $((optional + at)) 4; done
    for at in 42 50; do poke16 "$work/old-header.exe" $((optional + at)) 0; done
    if out=$(check_minimum_version "$objdump" "$work/old-header.exe" "$table" 2>&1); then
      echo "a header saying 4.0 passed: $out"; exit 1
    fi
    echo "$out"
    grep -q "system version 4.0 is older" <<<"$out" && grep -q "subsystem version 4.0 is older" <<<"$out"
    # A table that lacks the newest import's line.
    newest=$(check_minimum_version "$objdump" "$exe" "$table" | sed -n 's/^imports need Windows [0-9.]* (\(.*\));.*/\1/p')
    [ -n "$newest" ] || { echo "the check named no newest import"; exit 1; }
    awk -v drop="$newest" '$1 " " $2 != drop' "$table" >"$work/table-without"
    if out=$(check_minimum_version "$objdump" "$exe" "$work/table-without" 2>&1); then
      echo "an import missing from the table passed: $out"; exit 1
    fi
    echo "$out"
    grep -q "no Windows version known for $newest" <<<"$out"
    ;;
  *) echo "unknown check $what"; exit 2 ;;
esac
