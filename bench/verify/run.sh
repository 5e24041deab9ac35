#!/usr/bin/env bash
# Builds the verify benchmark and the binary optimised (as the project's
# main build) and runs it as root (for the test servers and the network
# namespaces of the delayed link), inside a keyring of its own. Needs
# rclone, openssh-client and iproute2. Arguments go to the benchmark:
#   --sites S:M:L,... (small, medium and large files per site)
#   --large-mib M --repeat R --delay-ms D (per direction)
#   --links loop,far --protocols ftp,sftp --content-links loop
#   --far-seed copy|upload --connections N
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${TAVRIN_BENCH_BUILD:-$src/build-verify-bench}"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BENCHMARKS=ON -DTAVRIN_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target tavrin_verify_bench >/dev/null
exec "$src/tests/support/with-keyring.sh" "$build/bench/verify/tavrin_verify_bench" "$@"
