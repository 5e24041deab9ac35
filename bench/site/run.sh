#!/usr/bin/env bash
# Builds the site benchmark and the binary optimised (as the project's main
# build) and runs it as root (for the test servers and the network
# namespaces of the delayed link), inside a keyring of its own. Needs lftp,
# rclone, openssh-client and iproute2. Arguments go to the benchmark:
#   --small N --medium N --large N --large-mib M --changed C --repeat R
#   --delay-ms D (per direction) --links loop,far --protocols ftp,sftp
#   --peers rclone,lftp --far-peers rclone --connections N
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${TAVRIN_BENCH_BUILD:-$src/build-site-bench}"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BENCHMARKS=ON -DTAVRIN_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target tavrin_site_bench >/dev/null
exec "$src/tests/support/with-keyring.sh" "$build/bench/site/tavrin_site_bench" "$@"
