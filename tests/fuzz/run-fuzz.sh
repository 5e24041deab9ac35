#!/bin/sh
# Runs the FTP reply fuzz target: ten seconds in the test suite, as long as
# you like by hand, e.g.
#   tests/fuzz/run-fuzz.sh build/tests/fuzz/ftp_reply_fuzz 1800
# New inputs go to a corpus folder beside the binary; the seeds here are
# only read.
set -eu
fuzzer=$1
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=$(dirname "$fuzzer")/ftp_reply_corpus
mkdir -p "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
  "$work" "$here/corpus/ftp_reply"
