#!/usr/bin/env bash
# Builds the SFTP benchmark optimised (as the project's main build) and runs
# it as root (for the sshd test server and the network namespaces of the
# delayed link). Needs lftp, rclone, openssh-client and iproute2. Arguments
# go to the benchmark:
#   --small-files N, --large-files K, --large-mib M, --changed C,
#   --delay-ms D (per direction; 0 skips the delayed link), --delay-mib M
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${TAVRIN_BENCH_BUILD:-$src/build-sftp-bench}"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BENCHMARKS=ON -DTAVRIN_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target tavrin_sftp_upload_bench >/dev/null
exec "$build/bench/sftp/tavrin_sftp_upload_bench" "$@"
