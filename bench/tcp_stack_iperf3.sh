#!/bin/sh
# iperf3, one flow each way: kernel -> utun7 -> the stack's TCP -> a relay to
# loopback, beside bare veth between the same namespace and another, in one
# run. Needs root. Usage: bench/tcp_stack_iperf3.sh [build dir, default
# build/release] [seconds per run, default 5]
set -eu
dir=${1:-build/release}
secs=${2:-5}
bin="$dir/korrin-core/korrin_core_tests"
[ -x "$bin" ] || { echo "no $bin: cmake --preset release && cmake --build $dir --target korrin_core_tests" >&2; exit 1; }
echo "load: $(uptime)"
TIVANE_TCP_BENCH=$secs "$bin" --gtest_filter='Paths/TCPKernel.Iperf3FiguresBesideVeth/*'
echo "load: $(uptime)"
