#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ (every one, or those named), built with clang, AddressSanitizer
# and UBSan in build-fuzz/, and prints per target the inputs run, the time, the coverage reached,
# the peak memory and the findings.
#
#   scripts/fuzz.sh [--runs N] [TARGET ...]     N inputs per target (default 1000000), one target
#                                               at a time; the corpus grows in build-fuzz/corpus/
#   scripts/fuzz.sh --short [--seconds S]       the pass of scripts/test.sh: each target for S
#                                               seconds (default 2) from its seeds and its kept
#                                               regression cases; nothing is kept
#
# Findings (crash-, leak-, timeout-, oom- files) are written to build-fuzz/findings/<target>/. Once
# mended, a finding is kept in tests/fixtures/fuzz/<target>/, which the test suite replays and every
# pass here starts from. Exits 1 when a target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ORVANE_FUZZ_BUILD:-build-fuzz}
runs=1000000
short=0
seconds=2
targets=()
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --short) short=1; shift ;;
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

# -O1 with line tables: quick to build, fast to run, readable stacks.
flags="-O1 -gline-tables-only -DNDEBUG"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF >/dev/null
if ((short)); then
  cmake --build "$build" -j"$(nproc)" --target orvane_fuzzers
else
  cmake --build "$build" -j"$(nproc)" --target orvane_fuzzers fuzz_memory
fi
((${#targets[@]})) || mapfile -t targets < <(grep . "$build/fuzz_targets.txt")

# Readers that take a path get each input as a file: on a disk file system rewriting it costs
# milliseconds, in memory microseconds.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Seeds and logs of a long pass are kept in the build folder; those of a short pass are not.
work=$build
((short)) && work=$scratch
mkdir -p "$work/logs"
passed=0
failed=0
printf '%-15s %10s %8s %8s %9s %9s  %s\n' target inputs time edges features "peak RSS" findings
for t in "${targets[@]}"; do
  bin=$build/bin/fuzz_$t
  [ -x "$bin" ] || { echo "fuzz.sh: no fuzz target $t" >&2; exit 2; }
  seeds=$work/seeds/$t
  rm -rf "$seeds"
  "$bin" -write_seeds="$seeds"
  corpora=("$seeds")
  [ -d "tests/fixtures/fuzz/$t" ] && corpora+=("tests/fixtures/fuzz/$t")
  if ((short)); then
    corpus=$scratch/$t
    limit=(-max_total_time="$seconds" -seed=1)
  else
    corpus=$build/corpus/$t
    limit=(-runs="$runs")
  fi
  findings=$build/findings/$t
  mkdir -p "$corpus" "$findings"
  stamp=$scratch/stamp_$t
  touch "$stamp"
  log=$work/logs/$t.log
  start=$(date +%s)
  rc=0
  # Limits: a single allocation above 256 MB or a process above 2 GB is a finding (the inputs are
  # kilobytes); so is an input that takes more than 10 s.
  nice -n 10 "$bin" "${limit[@]}" -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "${corpora[@]}" >"$log" 2>&1 || rc=$?
  elapsed=$(($(date +%s) - start))
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  new=$(find "$findings" -type f -newer "$stamp" | sort)
  what=none
  if ((rc != 0)) || [ -n "$new" ]; then
    what="$(grep -m1 -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*check failed)' "$log" || echo "exit status $rc")"
    what="$what; input: ${new:-(none written)}; log: $log"
  fi
  printf '%-15s %10s %7ss %8s %9s %7sMB  %s\n' "$t" "${inputs:-?}" "$elapsed" \
    "$(echo "$cov" | awk '{print $2}')" "$(echo "$cov" | awk '{print $4}')" "${rss:-?}" "$what"
  # A finding fails loudly: its report and stack, where a CI log shows them.
  if [ "$what" = none ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    tail -n 40 "$log" | sed 's/^/  | /'
  fi
  # The heap each input of the corpus needs, against its own size.
  ((short)) || echo "  memory: $("$build/bin/fuzz_memory" "$t" "$corpus" "${corpora[@]}" 2>&1 | tail -1)"
done
# One closing line, as test runners end theirs: targets without and with findings.
echo "fuzz: $passed passed, $failed failed"
exit $((failed > 0))
