#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's first examples print what the README shows: every line the
# quickstart programs print stands, as printed, in README.md.
#   readme_outputs.sh ROOT PROGRAM...
set -euo pipefail
root=$1; shift
status=0
for program in "$@"; do
  while IFS= read -r line; do
    grep -qxF -- "$line" "$root/README.md" || { echo "README.md does not show what $(basename "$program") prints: $line"; status=1; }
  done < <("$program")
done
exit $status
