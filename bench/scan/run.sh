#!/usr/bin/env bash
# Builds the scanner benchmark in a Release tree and runs it. Arguments go to
# the benchmark (--files N, --hash-mib M, --work DIR, --keep).
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${TAVRIN_BENCH_BUILD:-$src/build-scan-rel}"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCHMARKS=ON -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target tavrin_scan_bench >/dev/null
exec "$build/bench/scan/tavrin_scan_bench" "$@"
