#!/usr/bin/env bash
# Checks a built update.exe without running it:
#   check-program.sh resources WINDRES RC_CHECK EXE WORKDIR
#       decompiles its resources and compares them with res/
#   check-program.sh resources-altered WINDRES RC_CHECK EXE WORKDIR
#       the same comparison must fail once a style, a text and the
#       manifest's execution level and DPI awareness are altered
#   check-program.sh imports OBJDUMP EXE
#       fails on an imported DLL outside those every Windows has
#   check-program.sh format OBJDUMP EXE ARCH MAX_BYTES [console]
#       a GUI program for ARCH (i386 or x86-64), at most MAX_BYTES long,
#       relocatable at load (ASLR, its relocations kept), with DEP, and in
#       64 bits with high-entropy ASLR
#   check-program.sh format-altered OBJDUMP EXE ARCH WORKDIR
#       the same check must fail on a copy whose header lacks those bits
#       and says its relocations were stripped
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
u16() { od -An -tu2 -j"$2" -N2 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }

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
    # The success label loses SS_CENTER; the Chinese bank's "USB" becomes "USC";
    # the manifest asks for an administrator and is unaware of the DPI.
    sed -e 's/0x50020001, 81, 90/0x50020000, 81, 90/' -e 's/^\(  141, L"\)USB/\1USC/' \
      -e 's/level=""asInvoker""/level=""requireAdministrator""/' \
      -e 's|>true</dpiAware>|>false</dpiAware>|' \
      "$work/decompiled.rc" >"$work/altered.rc"
    if cmp -s "$work/decompiled.rc" "$work/altered.rc"; then echo "nothing was altered"; exit 1; fi
    if out=$("$rc_check" "$work/altered.rc" 2>&1); then echo "rc_check took the altered resources"; exit 1; fi
    echo "$out"
    grep -q "control 2 style" <<<"$out" && grep -q "string 141" <<<"$out" &&
      grep -q "manifest: no requestedExecutionLevel asInvoker" <<<"$out" &&
      grep -q "manifest: not declared aware of the system's DPI" <<<"$out"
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
    objdump=$1 exe=$2 arch=$3 max=$4 kind=${5:-gui}
    header=$("$objdump" -p "$exe")
    case $arch in
      i386) want="file format pei-i386" ;;
      x86-64) want="file format pei-x86-64" ;;
    esac
    grep -q "$want" <<<"$header" || { echo "not a $arch program: $(grep 'file format' <<<"$header")"; exit 1; }
    if [ "$kind" = console ]; then
      grep -Eq "^Subsystem[[:space:]]+0*3[[:space:]]" <<<"$header" || {
        echo "not a console program: $(grep '^Subsystem' <<<"$header")"; exit 1; }
    else
      grep -Eq "^Subsystem[[:space:]]+0*2[[:space:]]" <<<"$header" || {
        echo "not a GUI program: $(grep '^Subsystem' <<<"$header")"; exit 1; }
    fi
    # The header's own bits, read from the file: the COFF header's
    # characteristics, the optional header's DLL characteristics (the same
    # offset in PE32 and PE32+) and the size of its base relocations (the
    # sixth data directory, after 96 or 112 bytes).
    pe=$(u32 "$exe" 60)
    optional=$((pe + 24))
    characteristics=$(u16 "$exe" $((pe + 22)))
    dll=$(u16 "$exe" $((optional + 70)))
    directories=96
    [ "$(u16 "$exe" "$optional")" = $((0x20b)) ] && directories=112
    relocations=$(u32 "$exe" $((optional + directories + 5 * 8 + 4)))
    missing=()
    (( characteristics & 0x0001 )) && missing+=("relocations (stripped)")
    (( relocations > 0 )) || missing+=("base relocations")
    (( dll & 0x0040 )) || missing+=("DYNAMIC_BASE (ASLR)")
    (( dll & 0x0100 )) || missing+=("NX_COMPAT (DEP)")
    [ "$arch" = x86-64 ] && { (( dll & 0x0020 )) || missing+=("HIGH_ENTROPY_VA"); }
    [ ${#missing[@]} = 0 ] || {
      printf 'DllCharacteristics 0x%04x, %s bytes of base relocations; lacks:' "$dll" "$relocations"
      printf ' %s;' "${missing[@]}"; echo; exit 1; }
    size=$(stat -c %s "$exe")
    printf '%s %s program, DllCharacteristics 0x%04x, %s bytes of base relocations, %s bytes\n' \
      "$arch" "$kind" "$dll" "$relocations" "$size"
    [ "$size" -le "$max" ] || { echo "larger than $max bytes"; exit 1; }
    ;;
  format-altered)
    objdump=$1 exe=$2 arch=$3 work=$4
    mkdir -p "$work"
    cp "$exe" "$work/fixed-base.exe"
    pe=$(u32 "$exe" 60)
    poke16 "$work/fixed-base.exe" $((pe + 22)) $(($(u16 "$exe" $((pe + 22))) | 0x0001))
    poke16 "$work/fixed-base.exe" $((pe + 24 + 70)) 0
    if out=$("$0" format "$objdump" "$work/fixed-base.exe" "$arch" 200000000 2>&1); then
      echo "a fixed-base program without DEP passed: $out"; exit 1
    fi
    echo "$out"
    for lack in "relocations (stripped)" "DYNAMIC_BASE (ASLR)" "NX_COMPAT (DEP)"; do
      grep -qF " $lack;" <<<"$out" || { echo "the check did not name $lack"; exit 1; }
    done
    if [ "$arch" = x86-64 ]; then
      grep -qF " HIGH_ENTROPY_VA;" <<<"$out" || { echo "the check did not name HIGH_ENTROPY_VA"; exit 1; }
    fi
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
    pe=$(u32 "$exe" 60)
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
