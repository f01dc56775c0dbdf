#!/usr/bin/env bash
# The core's DNS path beside its upstream, in one run: dnsperf straight at a
# dnsmasq on loopback and through the test inbound -> "dns-out" -> the DNS
# client -> the same dnsmasq, with cached names and with every name new;
# the in-process cost of a cached lookup; DNS over HTTPS to unbound per query
# on one reused connection, beside kdig +https (a new connection per query);
# DNS over TCP and over QUIC per query to unbound, beside dnsperf straight at it.
#   bench/dns_dnsperf.sh          (after: cmake --preset release && cmake --build build/release --target dns_path_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/bench/dns_path_bench
[ -x "$bin" ] || { echo "build first: cmake --preset release && cmake --build build/release --target dns_path_bench" >&2; exit 1; }
command -v dnsperf >/dev/null || { echo "dnsperf is missing (scripts/setup)" >&2; exit 1; }
"$bin" --benchmark_counters_tabular=true "$@"
