#!/usr/bin/env bash
# Adds "SPDX-License-Identifier: MIT" to every tracked source, header,
# script, CMake and test file that lacks one, as a comment in the file's own
# syntax, on its first line (after a #! line).  Running it again changes
# nothing.  Data (tables, corpora, pictures, Markdown) is left alone.
#
#   scripts/spdx.sh           add the line where it is missing; list the files changed
#   scripts/spdx.sh --check   change nothing; list the files without it, fail if any
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-add}
case $mode in add|--check) ;; *) echo "usage: scripts/spdx.sh [--check]" >&2; exit 2 ;; esac
tag="SPDX-License-Identifier: MIT"

comment_for() {  # the line for FILE, or nothing when FILE is not a source
  case "$1" in
    tests/fuzz/corpus/*) ;;
    *.c|*.h)                                  echo "/* $tag */" ;;
    *.cpp|*.hpp|*.cc|*.hh|*.cxx)              echo "// $tag" ;;
    *.sh|*.py|*.pl|*.gp|*.cmake|*.cmake.in|*.pc.in|*/CMakeLists.txt|CMakeLists.txt|*Doxyfile.in)
                                              echo "# $tag" ;;
  esac
}

missing=0
while IFS= read -r -d '' file; do
  line=$(comment_for "$file")
  [ -n "$line" ] || continue
  # Already there (in the first lines, in any syntax): nothing to do.
  head -n 5 "$file" | grep -q 'SPDX-License-Identifier:' && continue
  missing=$((missing + 1))
  if [ "$mode" = --check ]; then
    echo "$file"
    continue
  fi
  tmp=$(mktemp)
  if head -n 1 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$tmp"
  else
    { echo "$line"; cat "$file"; } >"$tmp"
  fi
  # Keep the file's mode (scripts stay executable).
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
  echo "$file"
done < <(git ls-files -z)

if [ "$mode" = --check ] && [ $missing -gt 0 ]; then
  echo "spdx.sh: $missing file(s) without \"$tag\"" >&2
  exit 1
fi
