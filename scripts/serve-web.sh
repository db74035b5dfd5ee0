#!/usr/bin/env bash
# Serves the built web page (build/web/page) on http://localhost and prints
# the address to open. The page needs no headers: any static server will do.
#   serve-web.sh [--port N] [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=build/web/page
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --port) args+=(--port "$2"); shift 2 ;;
    --quiet) args+=("$1"); shift ;;
    *) folder=$1; shift ;;
  esac
done
if [ ! -f "$folder/index.html" ]; then
  echo "serve-web.sh: $folder/index.html is missing: build the page first (./scripts/run.sh web)" >&2
  exit 1
fi
exec python3 scripts/serve_web.py "${args[@]}" "$folder"
