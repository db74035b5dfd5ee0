#!/usr/bin/env bash
# The layers without cycles: no folder includes a folder above it.
#
#   layers-test.sh SOURCE_ROOT   checks every #include "..." under SOURCE_ROOT
#   layers-test.sh --self-test   checks the checker on small trees of its own
#   layers-test.sh --planted SOURCE_ROOT
#                                checks it on a copy of SOURCE_ROOT's sources,
#                                with a back end's header planted in the engine
#
# A folder may include its own files and those of folders ranked below it.
# Folders of the same rank do not include each other, so no two folders can
# depend on each other; only the top rank (programs and tests) is exempt.
# A platform back end (platform/<name>/) ranks above the seam headers in
# platform/ itself. A folder with C++ sources and no rank fails, so a new
# folder is given its place here when it is made.
#
# The engine (the folders between the seams and the front ends) meets the
# platform only through the seams: of platform/, it includes the headers
# below and nothing else, never a back end's.
set -euo pipefail

is_engine() {
  case "$1" in hid | protocol | firmware | ui) return 0 ;; esac
  return 1
}
is_seam_header() {
  case "$1" in
    platform/hid_platform.h | platform/toolkit.h | platform/update_lock.h | platform/inhibitor.h) return 0 ;;
    # What the engine shares with the back ends over the seams.
    platform/readable_file.h | platform/interface_search.h) return 0 ;;
  esac
  return 1
}

# Bottom to top. Sets $rank, empty for a folder with no place.
rank_of() {
  case "$1" in
    diag | res | wire) rank=0 ;;
    platform) rank=1 ;;
    # The Linux back end serves the simulated receiver to the kernel, the
    # web one to the page's stand-in for navigator.hid.
    platform/linux | platform/web) rank=3 ;;
    platform/*) rank=2 ;;
    hid) rank=4 ;;
    protocol) rank=5 ;;
    firmware) rank=6 ;;
    ui) rank=7 ;;
    app | tests | bench | tools) rank=8 ;;
    *) rank="" ;;
  esac
}
readonly top_rank=8

# Sets $folder to the folder a path (relative to the root) belongs to: its
# first component, or platform/<name> for a file of a back end.
folder_of() {
  local rest
  case "$1" in
    platform/*/*) rest=${1#platform/}; folder="platform/${rest%%/*}" ;;
    */*) folder=${1%%/*} ;;
    *) folder="" ;;
  esac
}

# Sets $normal to a relative path with its "." and ".." parts resolved.
normalize() {
  local part parts=() out=()
  IFS=/ read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    case "$part" in
      "" | .) ;;
      ..) [ ${#out[@]} -gt 0 ] && unset 'out[-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  normal="${out[*]}"
}

# Prints one line per include that breaks the layers, "file:line: why";
# returns 1 when there is any.
check_tree() {
  local root=$1 status=0 file from_rank to_rank hit number text include target from to
  local rank folder normal
  local files=() checked=()
  local include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)"'
  while IFS= read -r -d '' file; do files+=("${file#"$root"/}"); done < <(
    find "$root" -mindepth 1 \( -name '.*' -o -path "$root/build*" \) -prune -o \
      -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \
      -o -name '*.c' -o -name '*.inc' \) -print0 | sort -z)
  if [ ${#files[@]} -eq 0 ]; then
    echo "$root: no C++ sources found"
    return 1
  fi
  for file in "${files[@]}"; do
    folder_of "$file"
    rank_of "$folder"
    if [ -z "$folder" ]; then
      echo "$file:1: a source outside the folders has no place in the layers"
      status=1
    elif [ -z "$rank" ]; then
      echo "$file:1: folder ${file%%/*}/ has no place in the layers (add it to $0)"
      status=1
    elif [ "$rank" -lt "$top_rank" ]; then
      checked+=("$file")
    fi
  done
  [ ${#checked[@]} -gt 0 ] || return "$status"
  # One grep for the whole tree: "file:line:text".
  while IFS= read -r hit; do
    file=${hit%%:*}
    hit=${hit#*:}
    number=${hit%%:*}
    text=${hit#*:}
    [[ $text =~ $include_re ]] || continue
    include=${BASH_REMATCH[1]}
    # As the compiler looks: beside the including file first, then from the
    # root; anything else comes through a folder's own include path.
    if [ -e "$root/${file%/*}/$include" ]; then
      normalize "${file%/*}/$include"
      target=$normal
    else
      target=$include
    fi
    folder_of "$target"
    to=$folder
    [ -n "$to" ] || continue
    rank_of "$to"
    to_rank=$rank
    [ -n "$to_rank" ] || continue
    folder_of "$file"
    from=$folder
    [ "$to" = "$from" ] && continue
    rank_of "$from"
    from_rank=$rank
    if is_engine "$from" && [[ $to == platform || $to == platform/* ]] &&
       ! is_seam_header "$target"; then
      echo "$file:$number: $from/ includes $include, from $to/, not a seam's header"
      status=1
    elif [ "$to_rank" -gt "$from_rank" ]; then
      echo "$file:$number: $from/ includes $include, from $to/, a folder above it"
      status=1
    elif [ "$to_rank" -eq "$from_rank" ]; then
      echo "$file:$number: $from/ includes $include, from $to/, a folder beside it"
      status=1
    fi
  done < <(cd "$root" && grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- \
             "${checked[@]}" || true)
  return "$status"
}

# Each case: the including file, the include line (on line 3 of the file),
# and "ok" or the reason expected in the report.
self_test() {
  local cases=(
    'protocol/a.cpp|#include "hid/hid.h"|ok'
    'protocol/a.cpp|#include "protocol/command.h"|ok'
    'protocol/a.cpp|#include "wire/receiver_wire.h"|ok'
    'platform/port_filter.h|#include "platform/hid_platform.h"|ok'
    'platform/linux/a.cpp|#include "platform/linux/hidraw_io.h"|ok'
    'platform/sim/a.cpp|#include "platform/hid_platform.h"|ok'
    'platform/sim/a.cpp|#include "wire/receiver_wire.h"|ok'
    'platform/linux/a.cpp|#include "platform/sim/receiver_model.h"|ok'
    'tests/hid/a.cpp|#include "app/cli_main.h"|ok'
    'bench/a.cpp|#include "tests/common/crc_list.h"|ok'
    'tests/qt/a.h|#include "../common/update_fixture.h"|ok'
    'ui/a.cpp|#include "common/conversation.h"|ok'
    'ui/a.cpp|#include "a.h"|ok'
    'platform/sim/a.cpp|#include "protocol/command.h"|above'
    'platform/sim/a.cpp|#include "protocol/transactions.h"|above'
    'platform/linux/a.cpp|#include "hid/hid.h"|above'
    'platform/sim/a.cpp|#include "platform/linux/hidraw_io.h"|above'
    'platform/toolkit.h|#include "platform/qt/qt_toolkit.h"|above'
    'wire/a.h|#include "diag/trace.h"|beside'
    'diag/a.cpp|#  include "res/messages.h"|beside'
    'platform/qt/a.cpp|#include "platform/win32/win32_toolkit.h"|beside'
    'firmware/a.cpp|#include "../ui/updatedlg.h"|above'
    'ui/a.cpp|#include "app/update_app.h"|above'
    'hid/a.cpp|#include "protocol/command.h" // trailing comment|above'
    'hid/a.cpp|#include "platform/hid_platform.h"|ok'
    'hid/a.cpp|#include "platform/interface_search.h"|ok'
    'firmware/a.cpp|#include "platform/update_lock.h"|ok'
    'firmware/a.cpp|#include "platform/readable_file.h"|ok'
    'ui/a.cpp|#include "platform/toolkit.h"|ok'
    'firmware/a.cpp|#include "platform/sim/sim_hid_bus.h"|not a seam'
    'hid/a.cpp|#include "platform/linux/hidraw_io.h"|not a seam'
    'ui/a.h|#include "platform/headless/headless_toolkit.h"|not a seam'
    'protocol/a.cpp|#include "../platform/sim/receiver_model.h"|not a seam'
    'ui/a.cpp|#include "platform/call_queue.h"|not a seam'
    'hid/a.cpp|#include "platform/port_filter.h"|not a seam'
    'app/a.cpp|#include "platform/sim/sim_hid_bus.h"|ok'
    'platform/record/a.cpp|#include "platform/port_filter.h"|ok'
    'extra/a.cpp|#include "diag/trace.h"|no place'
    'a.cpp|#include "diag/trace.h"|no place'
  )
  local failed=0 entry file include expect tree out code
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  local n=0
  for entry in "${cases[@]}"; do
    IFS='|' read -r file include expect <<<"$entry"
    n=$((n + 1))
    tree=$scratch/$n
    mkdir -p "$tree/$(dirname "$file")" "$tree/ui" "$tree/tests/common" "$tree/platform/sim"
    # The targets of relative includes exist, as they must for the compiler.
    touch "$tree/ui/updatedlg.h" "$tree/tests/common/update_fixture.h" \
      "$tree/platform/sim/receiver_model.h"
    printf '// case %d\n\n%s\n' "$n" "$include" >"$tree/$file"
    code=0
    out=$(check_tree "$tree") || code=$?
    if [ "$expect" = ok ]; then
      if [ "$code" -ne 0 ]; then
        echo "FAIL: $file with $include was refused: $out"
        failed=1
      fi
    elif [ "$code" -eq 0 ]; then
      echo "FAIL: $file with $include passed; expected \"$expect\""
      failed=1
    else
      local where="$file:3:"
      [ "$expect" = "no place" ] && where="$file:1:"
      if [[ $out != "$where"*"$expect"* ]]; then
        echo "FAIL: $file with $include: expected \"$where ... $expect\", got: $out"
        failed=1
      fi
    fi
  done
  [ "$failed" -eq 0 ] && echo "all ${#cases[@]} cases as expected"
  return "$failed"
}

# The real tree's sources copied, found clean, then a back end's header
# planted in one of the engine's files: the check must name that line.
planted_test() {
  local root=$1 victim out code=0
  copy=$(mktemp -d)
  trap 'rm -rf "$copy"' EXIT
  (cd "$root" && find . -mindepth 1 \( -name '.*' -o -path './build*' \) -prune -o -type f \
     \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \
     -o -name '*.inc' \) -exec cp --parents -t "$copy" {} +)
  if ! out=$(check_tree "$copy"); then
    echo "FAIL: the copy of $root is refused before anything is planted: $out"
    return 1
  fi
  victim=$(cd "$copy" && find firmware -name '*.cpp' | sort | head -n 1)
  [ -n "$victim" ] || { echo "FAIL: no firmware/ source in $root"; return 1; }
  # On a line of its own, whether or not the file ends with a newline.
  printf '\n#include "platform/sim/sim_hid_bus.h"\n' >>"$copy/$victim"
  local line
  line=$(wc -l <"$copy/$victim")
  out=$(check_tree "$copy") || code=$?
  if [ "$code" -eq 0 ]; then
    echo "FAIL: $victim including platform/sim/sim_hid_bus.h passed"
    return 1
  fi
  if [[ $out != "$victim:$line: firmware/ includes platform/sim/sim_hid_bus.h"*"not a seam"* ]]; then
    echo "FAIL: $victim:$line: expected the planted include refused, got: $out"
    return 1
  fi
  echo "the planted include refused: $out"
  return 0
}

case "${1:-}" in
  --self-test) self_test ;;
  --planted)
    [ -d "${2:-}" ] || { echo "$0: --planted needs the source root" >&2; exit 2; }
    planted_test "$(realpath "$2")"
    ;;
  "" | -*) echo "usage: $0 SOURCE_ROOT | --self-test | --planted SOURCE_ROOT" >&2; exit 2 ;;
  *)
    [ -d "$1" ] || { echo "$0: $1: no such folder" >&2; exit 2; }
    if check_tree "$(realpath "$1")"; then
      echo "no folder includes a folder above or beside it"
    else
      exit 1
    fi
    ;;
esac
