#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every function the C header exports is named in the README's table.
set -euo pipefail
root=$1
missing=0
for f in $(tr '\n' ' ' <"$root/deriv/kvt_deriv.h" | grep -oE 'KVT_DERIV_API (const )?[a-z_]+ \*?[a-z_0-9]+\(' \
             | sed -E 's/.*[ *]([a-z_0-9]+)\($/\1/' | sort -u); do
  grep -q "\`$f\`" "$root/README.md" || { echo "README.md does not name $f"; missing=1; }
done
exit $missing
