#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the API reference from the public headers' comments into
# build/docs/docs/html (open index.html there).  Fails, listing each warning
# as header:line: text, when a public declaration has no documentation.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prereqs.sh
require cmake doxygen

build=build/docs
cmake -S . -B "$build" -DKVT_DERIV_BUILD_TESTS=OFF -DKVT_DERIV_BUILD_EXAMPLES=OFF >/dev/null
status=0
cmake --build "$build" --target docs >"$build/docs.log" 2>&1 || status=$?
# Doxygen's findings without the build tool's lines around them.
grep -v -e '^g\?make' -e '^\[' "$build/docs.log" || true
[ $status = 0 ] || exit 1
echo "open $build/docs/html/index.html"
