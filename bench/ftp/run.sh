#!/usr/bin/env bash
# Builds the FTP upload benchmark optimised (as the project's main build) and runs it (as root, for
# the ProFTPD test server). Arguments go to the benchmark:
#   --security ftp|ftps_explicit|ftps_implicit, --small-files N,
#   --large-files K, --large-mib M
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${TAVRIN_BENCH_BUILD:-$src/build-ftp-bench}"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BENCHMARKS=ON -DTAVRIN_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target tavrin_ftp_upload_bench >/dev/null
exec "$build/bench/ftp/tavrin_ftp_upload_bench" "$@"
