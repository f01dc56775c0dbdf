#!/usr/bin/env bash
# One Hysteria flow's goodput (iperf3 -R through the client core, one QUIC
# connection, the server core) between two network namespaces, with BBR,
# Brutal at 10 Mbit/s and ngtcp2's own CUBIC, on a clean veth link and
# through a 20 Mbit/s tbf bottleneck with 2% nft-made loss; beside each run
# the same iperf3 over the same link without the tunnel (kernel TCP).
# Needs root, nginx, iperf3, tc, nft. Figures are for the release build:
#   cmake --preset release && cmake --build build/release --target korrin_core_tests
#   sudo bench/hysteria_goodput.sh [build/release]
set -euo pipefail
build=$(realpath "${1:-build/release}")
bin=$build/korrin-core/korrin_core_tests
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
"$bin" --gtest_filter='HysteriaNetnsRoot.*' 2>&1 | grep -E '^goodput|OK|FAILED'
