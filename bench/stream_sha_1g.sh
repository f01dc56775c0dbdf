#!/bin/sh
# 1 GiB of random bytes through socat, the vectored reader, a small pipe and
# the gather writer over loopback TCP; the sink's SHA-256 must match the
# source's. Prints the digest and the vectored reader's calls by batch size.
# Usage: bench/stream_sha_1g.sh [build dir, default build/release] [bytes]
set -eu
dir=${1:-build/release}
bytes=${2:-1073741824}
bin="$dir/korrin-core/korrin_core_tests"
[ -x "$bin" ] || { echo "no $bin: cmake --preset release && cmake --build $dir" >&2; exit 1; }
start=$(date +%s.%N)
TIVANE_STREAM_BYTES=$bytes "$bin" --gtest_filter='StreamOverSocat.*'
end=$(date +%s.%N)
echo "$bytes bytes in $(echo "$end - $start" | bc) s (whole test, including generation and hashing)"
