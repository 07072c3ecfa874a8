#!/usr/bin/env bash
# Builds with AddressSanitizer and UBSan and runs the whole test suite, then a short pass of
# every fuzz target (clang, libFuzzer) from its seeds and kept regression cases.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVANE_TEST_BUILD:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 900
bash scripts/fuzz.sh --short
