#!/usr/bin/env bash
# Builds the program and the idle benchmark in a Release tree and runs it.
# Arguments go to the benchmark (--files N, --runs R, --watch-seconds S,
# --work DIR, --keep).
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${TAVRIN_BENCH_BUILD:-$src/build-scan-rel}"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCHMARKS=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target tavrin_idle_bench >/dev/null
exec "$build/bench/idle/tavrin_idle_bench" "$@"
