#!/usr/bin/env bash
# Builds the programs and runs the bundled example: the window program when a
# display exists, else the command-line run that writes the results.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVANE_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ -n "${DISPLAY:-}" ] && [ -x "$build/bin/orvane" ]; then
  exec "$build/bin/orvane"
fi
if [ -x "$build/bin/orvane-cli" ]; then
  out=${ORVANE_OUT:-$build/example-output}
  exec "$build/bin/orvane-cli" --example --out "$out"
fi
echo "Orvane engine $(cat "$build"/engine_version.txt 2>/dev/null || true)"
